#pragma once
// The setup editor's main window "Registrar": the server machines, the executable paths and the
// command-line options of the management database, each a list with boxes to add, rename or
// change and delete, and a menu that opens the run-info editor, the account editor, the
// read-only audit trail and the agents' setup file dialog. Enter acts by the box that has the focus and never closes the
// window; Escape and the close box end the program. All database work goes through
// CRegistrarEditor. User-interface thread only.

#include <QDialog>

class CRegistrarEditor;
class CSQLite;
class QComboBox;
class QLayout;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QTableWidget;

class CRegistrarDlg : public QDialog
{
    Q_OBJECT
public:
    // `auditTrail`: the database connection the Audit window reads (borrowed; null: the menu
    // entry is disabled).
    explicit CRegistrarDlg(CRegistrarEditor& editor, CSQLite* auditTrail = nullptr, QWidget* parent = nullptr);

    // Services for the run-info editor: fill a combo box from one of the three lists, row by
    // row, with the key of the row as item data ("<address> : <name>" for machines).
    void FillServerCombo(QComboBox* combo) const;
    void FillPathCombo(QComboBox* combo) const;
    void FillOptionCombo(QComboBox* combo) const;

    // The handlers of the buttons and menu entries (public so that tests can drive them).
    void AddServer();
    void ModifyServer();
    void DeleteServer();
    void AddPath();
    void ModifyPath();
    void DeletePath();
    void AddOption();
    void ModifyOption();
    void DeleteOption();
    void OpenRunInfoEdit();
    void OpenUserManagement();
    void OpenAudit();
    void OpenRegistrarClient();

    QLineEdit* IPEdit() const { return m_ip; }
    QLineEdit* NameEdit() const { return m_name; }
    QLineEdit* SelectedNameEdit() const { return m_selectedName; }
    QLineEdit* NewPathEdit() const { return m_newPath; }
    QLineEdit* SelectedPathEdit() const { return m_selectedPath; }
    QLineEdit* NewOptionEdit() const { return m_newOption; }
    QLineEdit* SelectedOptionEdit() const { return m_selectedOption; }
    QTableWidget* MachineList() const { return m_machines; }
    QTableWidget* PathList() const { return m_paths; }
    QTableWidget* OptionList() const { return m_options; }
    QMenuBar* MenuBar() const { return m_menuBar; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The steps of building the window: the menu, the machines (left), the paths and options
    // (right), and a list's selected text copied into its edit box.
    void BuildMenu();
    QLayout* BuildMachineColumn();
    QLayout* BuildTextColumn();
    void ShowSelectionInEdit(QTableWidget* list, QLineEdit* edit);

    void FillMachines();
    void FillPaths();
    void FillOptions();
    void FillTextList(QTableWidget* list, int infoType);
    void FillCombo(QComboBox* combo, const QTableWidget* list, bool machines) const;
    // Shows a failure message; true when the operation succeeded.
    bool Report(const std::string& failure);

    CRegistrarEditor& m_editor;
    CSQLite* m_auditTrail;
    QMenuBar* m_menuBar;
    QLineEdit* m_ip;
    QLineEdit* m_name;
    QLineEdit* m_selectedName;
    QLineEdit* m_newPath;
    QLineEdit* m_selectedPath;
    QLineEdit* m_newOption;
    QLineEdit* m_selectedOption;
    QTableWidget* m_machines;
    QTableWidget* m_paths;
    QTableWidget* m_options;
};
