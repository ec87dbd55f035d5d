#pragma once
// "Tallyman ( ID Matching )": the run infos of the management database with the ServerID bound
// to each, four boxes (server type, group, zone, channel) from the server-group file that
// compose a new ServerID, and "Match", which binds it to the selected run info and saves the
// bind file. Of the database it writes only the audit trail, which records each change of the
// bind file. User-interface thread only.

#include <QDialog>

#include "Tallyman/Core/TallymanModel.h"

class CServerGroupTable;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QTableWidget;

class CTallymanDlg : public QDialog
{
    Q_OBJECT
public:
    // Fills the boxes and the list, after loading the bind file again and dropping bindings of
    // run infos that are gone. All three must outlive the dialog.
    CTallymanDlg(CBailiffManager& runInfos, CBindServerID& binds, const CServerGroupTable& names,
                 QWidget* parent = nullptr);

    // Each change of the bind file is recorded in `trail` as made by `operatorID` (see
    // CTallymanModel::AuditAs).
    void AuditAs(CAuditTrail* trail, std::string operatorID) { m_model.AuditAs(trail, std::move(operatorID)); }

    void Match();
    // What a change of selection in the boxes does (the type box also sets which are enabled).
    void Compose();
    void TypeChanged();

    std::uint32_t NewServerID() const { return m_newServerID; }
    QComboBox* TypeCombo() const { return m_type; }
    QComboBox* GroupCombo() const { return m_group; }
    QComboBox* ZoneCombo() const { return m_zone; }
    QComboBox* ChannelCombo() const { return m_channel; }
    QLineEdit* SelectedEdit() const { return m_selected; }
    QLineEdit* NewEdit() const { return m_new; }
    QTableWidget* List() const { return m_list; }

    // Tests: every message goes to `sink` instead of a box; an empty function restores the boxes.
    static void SetMessageSinkForTest(std::function<void(const QString&)> sink);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The steps of building the window: the about menu, the ServerID boxes with Match, the four
    // name boxes, the run-info list.
    QMenuBar* BuildMenu();
    QGroupBox* BuildIDBox(QPushButton*& match);
    QGroupBox* BuildNameBoxes(const CServerGroupTable& names);
    QGroupBox* BuildList();

    void FillList();
    void ShowMessage(const QString& text);

    CTallymanModel m_model;
    std::uint32_t m_newServerID = 0;
    QLineEdit* m_selected;
    QLineEdit* m_new;
    QComboBox* m_type;
    QComboBox* m_group;
    QComboBox* m_zone;
    QComboBox* m_channel;
    QTableWidget* m_list;
};
