#pragma once
// "RunInfo Edit": the run infos of the database (which executable runs with which options on
// which machine, under which RunID), with combo boxes of machines, paths and options from the
// main window's lists to create one ("Bind") or change the selected one ("Modify RunInfo"), and
// "Delete". Enter does not close it; Escape and the close box do. User-interface thread only.

#include <QDialog>

class CRegistrarDlg;
class CRegistrarEditor;
class QComboBox;
class QLineEdit;
class QTableWidget;

class CRunInfoEditDlg : public QDialog
{
    Q_OBJECT
public:
    CRunInfoEditDlg(const CRegistrarDlg& main, CRegistrarEditor& editor, QWidget* parent = nullptr);

    void Bind();
    void ModifyRunInfo();
    void Delete();

    QComboBox* ServerCombo() const { return m_server; }
    QComboBox* PathCombo() const { return m_path; }
    QComboBox* OptionCombo() const { return m_option; }
    QLineEdit* IndexEdit() const { return m_index; }
    QLineEdit* MachineEdit() const { return m_machineText; }
    QLineEdit* PathEdit() const { return m_pathText; }
    QLineEdit* OptionEdit() const { return m_optionText; }
    QTableWidget* List() const { return m_list; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FillList();
    void ShowSelected();
    void Follow(QComboBox* combo, QLineEdit* box);

    CRegistrarEditor& m_editor;
    QComboBox* m_server;
    QComboBox* m_path;
    QComboBox* m_option;
    QLineEdit* m_index;
    QLineEdit* m_machineText;
    QLineEdit* m_pathText;
    QLineEdit* m_optionText;
    QTableWidget* m_list;
};
