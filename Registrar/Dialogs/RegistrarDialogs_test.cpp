// The setup editor's windows offscreen, on real database files: what the operator types and
// clicks, what the lists show and what ends up in the database.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "BaseLibrary/Utility/Ini/IniFile.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/UserManage/PasswordHash.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/BailiffSetupFile.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/AuditDlg.h"
#include "Registrar/Dialogs/DialogSupport.h"
#include "Registrar/Dialogs/RegistrarClient.h"
#include "Registrar/Dialogs/RegistrarDlg.h"
#include "Registrar/Dialogs/RunInfoEditDlg.h"
#include "Registrar/Dialogs/UserManagementDlg.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempCastellanDB.h"

// LeakSanitizer calls this function by its exact name, hence the C linkage, and ignores leaks
// whose call stack contains libfontconfig. Without the sanitizer nothing calls it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

namespace
{
using ServerManage::UserInfo;

// Qt allows one application object per process, so the tests share this one and it is not deleted.
// The arguments are static because QApplication keeps references to them as long as it lives.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "Registrar_Dialogs_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Delivers the key at once, without the event queue. A widget that ignores it passes it on to its
// parent, which is how Enter in a box reaches the window.
void PressEnter(QWidget* target)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

// A screenshot for a person to look at (kept in the test's working directory).
void Screenshot(QWidget& window, const char* file)
{
    // Showing the window and handling the pending events lays it out before the picture is taken.
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(file)) << file;
}

// The main window's menu entry that opens the Audit window.
QAction* AuditAction(const CRegistrarDlg& dialog)
{
    // The walk expects each entry of the menu bar to have a submenu. The text is compared with its
    // "(&A)" included.
    for (QAction* menu : dialog.MenuBar()->actions())
        for (QAction* entry : menu->menu()->actions())
            if (entry->text() == "Audit(&A)...")
                return entry;
    ADD_FAILURE() << "no Audit entry";
    // Static, so the pointer stays valid after the return; the caller gets an action even when the
    // entry is not found.
    static QAction none;
    return &none;
}

// The texts of one column from top to bottom, so one comparison checks content, order and row
// count.
std::vector<std::string> Column(const QTableWidget* list, int column)
{
    std::vector<std::string> cells;
    for (int row = 0; row < list->rowCount(); ++row)
        cells.push_back(RegistrarUi::CellText(list, row, column).toStdString());
    return cells;
}

// Gives each test a new database file with its own managers and editor, and collects messages
// instead of showing them.
class RegistrarDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Widgets cannot be made before the application object exists.
        App();
        // A message box would wait for a click that no test makes.
        RegistrarUi::SetMessageSinkForTest([this](const QString& text) { m_messages.push_back(text.toStdString()); });
    }
    // The sink holds a pointer to this fixture, so it has to go before the fixture does.
    void TearDown() override { RegistrarUi::SetMessageSinkForTest({}); }

    std::string LastMessage() const { return m_messages.empty() ? std::string() : m_messages.back(); }
    // Reads the table directly instead of asking the windows. -999 stands for no row or a failed
    // query, because -1 is a level that can really be stored.
    int StoredLevel(const char* id)
    {
        CSQLite::Dataset ds(m_db.SQLite(), "SELECT LEVEL FROM TblStewardUser WHERE ID = ?");
        return ds.Compile() && ds.BindText(1, id) && ds.Execute() && ds.GetLastResult() == CSQLite::ROW
                   ? ds.GetInt(0)
                   : -999;
    }
    // The stored password as it is in the table, or an empty string when it cannot be read.
    std::string StoredPassword(const char* id)
    {
        CSQLite::Dataset ds(m_db.SQLite(), "SELECT PASS FROM TblStewardUser WHERE ID = ?");
        return ds.Compile() && ds.BindText(1, id) && ds.Execute() && ds.GetText(0) ? ds.GetText(0) : "";
    }
    UserInfo Account(const char* id, const char* password, std::uint16_t level)
    {
        // Starts zeroed and copies one byte less than each field holds, so every text stays
        // terminated.
        UserInfo u{};
        std::strncpy(u.szID, id, sizeof(u.szID) - 1);
        std::strncpy(u.szPassword, password, sizeof(u.szPassword) - 1);
        // The full name is the ID, which a later test uses to see that an edit was not saved.
        std::strncpy(u.szFullName, id, sizeof(u.szFullName) - 1);
        u.dwIP = Registrar::ParseAddress("10.0.0.9");
        u.usAdminLevel = level;
        return u;
    }

    // The order of these members matters: the managers use the database and the log, and the
    // editor uses the managers. Members are destroyed in reverse, so nothing outlives what it
    // refers to.
    ZirTest::LogCapture m_log;
    ZirTest::TempCastellanDB m_db;
    CBailiffManager m_runInfos{m_db.DB(), m_log.LogPtr()};
    CToolUserManager m_users{m_db.DB(), m_log.LogPtr()};
    CRegistrarEditor m_editor{m_runInfos, m_users};
    std::vector<std::string> m_messages;
};

TEST_F(RegistrarDialogs, MachinesAreAddedRenamedAndDeletedAsTyped)
{
    CRegistrarDlg dialog(m_editor);
    dialog.show();
    dialog.IPEdit()->setText("10.0.0.1");
    dialog.AddServer();
    EXPECT_EQ(LastMessage(), "Empty value");  // no name
    EXPECT_EQ(dialog.MachineList()->rowCount(), 0);

    // The apostrophes would end a text in SQL if the name were pasted into a statement; it has to
    // come back unchanged.
    dialog.NameEdit()->setText("O'Neil's box");
    dialog.AddServer();
    ASSERT_EQ(dialog.MachineList()->rowCount(), 1);
    // A successful add empties the box for the next machine.
    EXPECT_TRUE(dialog.IPEdit()->text().isEmpty());
    EXPECT_EQ(Column(dialog.MachineList(), 1), (std::vector<std::string>{"O'Neil's box"}));

    dialog.IPEdit()->setText("10.0.0.1");
    dialog.NameEdit()->setText("again");
    // The address is already taken, so the add is refused although the name is new.
    dialog.AddServer();
    EXPECT_EQ(LastMessage(), "Add server failed");
    EXPECT_EQ(dialog.NameEdit()->text(), "again");  // the boxes keep what was typed
    EXPECT_EQ(dialog.MachineList()->rowCount(), 1);

    // Letters are no address: the machine is stored under 255.255.255.255 all the same.
    dialog.IPEdit()->setText("gamebox");
    // The name is still "again" from the refused add, so only the address was replaced.
    dialog.AddServer();
    ASSERT_EQ(Column(dialog.MachineList(), 0), (std::vector<std::string>{"10.0.0.1", "255.255.255.255"}));

    // Enter in NAME: nothing without an address, an add with one; the window stays open.
    dialog.IPEdit()->clear();
    dialog.NameEdit()->setText("nameless");
    // Sending an event does not move the focus, so it is set by hand as a click would.
    dialog.NameEdit()->setFocus();
    PressEnter(dialog.NameEdit());
    EXPECT_EQ(dialog.MachineList()->rowCount(), 2);
    dialog.IPEdit()->setText("10.0.0.200");
    dialog.NameEdit()->setFocus();
    // The name box still holds "nameless", so now both values are there and Enter adds the
    // machine.
    PressEnter(dialog.NameEdit());
    EXPECT_EQ(dialog.MachineList()->rowCount(), 3);
    EXPECT_TRUE(dialog.isVisible());
    // Ordered by the stored number as unsigned: 10.0.0.1 (0x0100000A), 10.0.0.200 (0xC800000A).
    EXPECT_EQ(Column(dialog.MachineList(), 0),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.200", "255.255.255.255"}));

    // Selecting a row copies its name into the box that ModifyServer reads.
    dialog.MachineList()->selectRow(0);
    EXPECT_EQ(dialog.SelectedNameEdit()->text(), "O'Neil's box");
    dialog.SelectedNameEdit()->setText("game-a");
    dialog.ModifyServer();
    EXPECT_EQ(RegistrarUi::CellText(dialog.MachineList(), 0, 1), "game-a");
    dialog.MachineList()->selectRow(2);
    dialog.DeleteServer();
    EXPECT_EQ(Column(dialog.MachineList(), 0), (std::vector<std::string>{"10.0.0.1", "10.0.0.200"}));

    for (const char* path : {"/opt/zir/bin/ZirLoginServer", "/opt/zir/bin/ZirGameServer"})
    {
        dialog.NewPathEdit()->setText(path);
        dialog.AddPath();
    }
    dialog.NewOptionEdit()->setText("-zone 1 -channel 2");
    dialog.AddOption();
    // Paths are listed in the order they were added, so row 1 is the game server.
    dialog.PathList()->selectRow(1);
    EXPECT_EQ(dialog.SelectedPathEdit()->text(), "/opt/zir/bin/ZirGameServer");
    // The full list of messages: the rename, the deletion, the paths and the option reported
    // nothing.
    EXPECT_EQ(m_messages, (std::vector<std::string>{"Empty value", "Add server failed"}));
    Screenshot(dialog, "registrar_main.png");

    // "Exit(&X)" and Escape both close the window, which ends the program.
    QAction* exitAction = nullptr;
    for (QAction* menu : dialog.MenuBar()->actions())
        for (QAction* entry : menu->menu()->actions())
            if (entry->text() == "Exit(&X)")
                exitAction = entry;
    ASSERT_NE(exitAction, nullptr);
    exitAction->trigger();
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent to a box inside the window, which passes Escape on to the dialog.
    QApplication::sendEvent(dialog.IPEdit(), &escape);
    EXPECT_FALSE(dialog.isVisible());
}

// Address 0 can be added and is listed, but changing or deleting it is refused with a message, and
// the row stays as it was.
TEST_F(RegistrarDialogs, AddressZeroIsNeitherRenamedNorDeleted)
{
    // The editor's methods return the failure message, so an empty string means success.
    ASSERT_EQ(m_editor.AddServer("0.0.0.0", "zero"), "");
    CRegistrarDlg dialog(m_editor);
    ASSERT_EQ(Column(dialog.MachineList(), 0), (std::vector<std::string>{"0.0.0.0"}));
    dialog.MachineList()->selectRow(0);
    dialog.SelectedNameEdit()->setText("renamed");
    dialog.ModifyServer();
    EXPECT_EQ(LastMessage(), "Modify server failed");
    dialog.DeleteServer();
    EXPECT_EQ(LastMessage(), "Remove machine failed");
    EXPECT_EQ(Column(dialog.MachineList(), 1), (std::vector<std::string>{"zero"}));
}

TEST_F(RegistrarDialogs, DeletingAMachineOrPathTakesItsRunInfos)
{
    ASSERT_EQ(m_editor.AddServer("10.0.0.1", "game-a"), "");
    ASSERT_EQ(m_editor.AddServer("10.0.0.2", "game-b"), "");
    CRegistrarDlg dialog(m_editor);
    dialog.NewPathEdit()->setText("/opt/zir/Game");
    dialog.AddPath();
    dialog.NewPathEdit()->setText("/opt/zir/Login");
    dialog.NewPathEdit()->setFocus();
    // Enter in the new path box adds the path just as AddPath does.
    PressEnter(dialog.NewPathEdit());
    dialog.NewOptionEdit()->setText("-zone 1");
    dialog.AddOption();
    EXPECT_EQ(Column(dialog.PathList(), 0), (std::vector<std::string>{"1", "2"}));
    // Run infos 1 and 3 share path 1, and 2 and 3 share the second machine. Deleting path 1 must
    // therefore leave only 2, and deleting that machine must then leave none.
    ASSERT_EQ(m_editor.AddRunInfo(Registrar::ParseAddress("10.0.0.1"), 1, 1), "");  // RunID 1
    ASSERT_EQ(m_editor.AddRunInfo(Registrar::ParseAddress("10.0.0.2"), 2, 1), "");  // RunID 2
    ASSERT_EQ(m_editor.AddRunInfo(Registrar::ParseAddress("10.0.0.2"), 1, 1), "");  // RunID 3

    // Enter in "Selected Path" without a selected row does nothing.
    dialog.SelectedPathEdit()->setText("typed");
    dialog.SelectedPathEdit()->setFocus();
    // The typed text must not replace a path, because no row says which one is meant.
    PressEnter(dialog.SelectedPathEdit());
    EXPECT_EQ(Column(dialog.PathList(), 1), (std::vector<std::string>{"/opt/zir/Game", "/opt/zir/Login"}));

    dialog.PathList()->selectRow(0);
    // The remaining path keeps its ID 2; the IDs are not numbered anew.
    dialog.DeletePath();
    EXPECT_EQ(Column(dialog.PathList(), 0), (std::vector<std::string>{"2"}));
    EXPECT_EQ(m_runInfos.GetRunInfoMap().size(), 1u);
    EXPECT_EQ(m_runInfos.GetRunInfoMap().count(2), 1u);

    dialog.MachineList()->selectRow(1);  // 10.0.0.2
    // Takes run info 2, the last one, but not the path it used, which is edited next.
    dialog.DeleteServer();
    EXPECT_TRUE(m_runInfos.GetRunInfoMap().empty());

    // A path may be changed to an empty text.
    dialog.PathList()->selectRow(0);
    dialog.SelectedPathEdit()->setText("");
    dialog.ModifyPath();
    EXPECT_EQ(Column(dialog.PathList(), 1), (std::vector<std::string>{""}));
    // None of the steps above brought a message, the change to an empty path included.
    EXPECT_TRUE(m_messages.empty()) << LastMessage();
}

TEST_F(RegistrarDialogs, RunInfoEditorBindsChangesAndDeletes)
{
    {
        // First with an empty database, in a block of its own so that these windows are gone
        // before data is added.
        CRegistrarDlg empty(m_editor);
        CRunInfoEditDlg editor(empty, m_editor);
        EXPECT_EQ(editor.ServerCombo()->count(), 0);
        editor.Bind();  // no machine: nothing happens
        EXPECT_EQ(editor.List()->rowCount(), 0);
        EXPECT_TRUE(m_messages.empty());
    }
    ASSERT_EQ(m_editor.AddServer("10.0.0.1", "game-a"), "");
    ASSERT_EQ(m_editor.AddServer("10.0.0.2", "game-b"), "");
    // A folder, then a folder inside it: the search for the first finds the second.
    ASSERT_EQ(m_editor.AddPath("/opt/zir"), "");
    ASSERT_EQ(m_editor.AddPath("/opt/zir/bin"), "");
    ASSERT_EQ(m_editor.AddPath("/srv/other"), "");
    ASSERT_EQ(m_editor.AddOption("-zone 1"), "");
    CRegistrarDlg main(m_editor);
    CRunInfoEditDlg editor(main, m_editor);
    ASSERT_EQ(editor.ServerCombo()->count(), 2);
    EXPECT_EQ(editor.ServerCombo()->itemText(0), "10.0.0.1 : game-a");
    // The entry's data is the address as a number, while its text is made for reading.
    EXPECT_EQ(editor.ServerCombo()->itemData(1).toUInt(), Registrar::ParseAddress("10.0.0.2"));

    // Choosing a machine before any row was selected changes no box.
    editor.ServerCombo()->setCurrentIndex(1);
    // setCurrentIndex does not send activated, so the signal a user's choice would cause is sent
    // by hand.
    emit editor.ServerCombo()->activated(1);
    EXPECT_TRUE(editor.MachineEdit()->text().isEmpty());

    editor.ServerCombo()->setCurrentIndex(0);
    // The same binding made twice gives two run infos with RunIDs 1 and 2. Duplicates are allowed.
    editor.Bind();
    editor.Bind();
    ASSERT_EQ(Column(editor.List(), 0), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Column(editor.List(), 3), (std::vector<std::string>{"/opt/zir", "/opt/zir"}));

    editor.List()->selectRow(1);
    EXPECT_EQ(editor.IndexEdit()->text(), "2");
    EXPECT_EQ(editor.MachineEdit()->text(), "10.0.0.1");
    // The box shows the path that is stored, while the path combo below stands on the result of a
    // prefix search.
    EXPECT_EQ(editor.PathEdit()->text(), "/opt/zir");
    EXPECT_EQ(editor.ServerCombo()->currentIndex(), 0);
    // The search for "/opt/zir" begins at item 1, and "/opt/zir/bin" starts with that text, so
    // item 0 is not reached although it matches exactly.
    EXPECT_EQ(editor.PathCombo()->currentText(), "/opt/zir/bin");  // first match after the first item

    // Item 2 is the third path added, so its ID is 3.
    editor.PathCombo()->setCurrentIndex(2);
    emit editor.PathCombo()->activated(2);
    EXPECT_EQ(editor.PathEdit()->text(), "/srv/other");  // shown before it is saved
    // The choice changes only the box. The stored run info keeps path 1 until ModifyRunInfo is
    // called.
    EXPECT_EQ(m_runInfos.GetRunInfoMap().at(2).dwPathID, 1u);
    editor.ModifyRunInfo();
    EXPECT_EQ(m_runInfos.GetRunInfoMap().at(2).dwPathID, 3u);
    EXPECT_EQ(Column(editor.List(), 3), (std::vector<std::string>{"/opt/zir", "/srv/other"}));

    // Enter sent to the window itself must not bind or delete: after the one deletion below,
    // exactly run info 2 is left.
    PressEnter(&editor);
    editor.show();
    editor.List()->selectRow(0);
    Screenshot(editor, "registrar_runinfo_edit.png");
    editor.Delete();
    EXPECT_EQ(Column(editor.List(), 0), (std::vector<std::string>{"2"}));
    // With its row gone, the boxes are cleared, so they do not show a run info that no longer
    // exists.
    EXPECT_TRUE(editor.IndexEdit()->text().isEmpty());
    EXPECT_TRUE(editor.isVisible());
    EXPECT_TRUE(m_messages.empty()) << LastMessage();
}

TEST_F(RegistrarDialogs, AccountsAreListedInByteOrderAndEditedWithoutShowingPasswords)
{
    // Added in another order than the list shows. 'A' is 65 and 'a' is 97, so "Alice" comes before
    // "al", and "bob" is last.
    for (const char* id : {"bob", "Alice", "al"})
        ASSERT_EQ(m_editor.AddAccount(Account(id, "pw", ServerManage::GENERAL)), "");
    // Level 7 has no name, so it is written straight into the table to see how the windows treat
    // it.
    ASSERT_TRUE(m_db.SQLite().ExecuteQuery("UPDATE TblStewardUser SET LEVEL = 7 WHERE ID = 'bob'"));
    CUserManagementDlg list(m_editor);
    EXPECT_EQ(Column(list.List(), 0), (std::vector<std::string>{"Alice", "al", "bob"}));
    EXPECT_EQ(Column(list.List(), 3), (std::vector<std::string>{"GENERAL", "GENERAL", "UNKNOWN"}));
    Screenshot(list, "registrar_admin_management.png");

    // Level 7: no level selected in the form; saving it stores -1. The empty password box keeps
    // the stored hash.
    const std::string bobHash = StoredPassword("bob");
    UserInfo bob{};
    std::string stored;
    ASSERT_TRUE(m_users.GetUserInfo("bob", bob, stored));
    // With an account given, the form edits it; the ID is then read-only, as it says which record
    // to change.
    CUserRegEditDlg form(m_editor, &bob);
    EXPECT_EQ(form.windowTitle(), "Admin Edit");
    EXPECT_EQ(form.FrameText()->text(), "Edit Admin Info");
    EXPECT_TRUE(form.IDEdit()->isReadOnly());
    EXPECT_EQ(form.IPEdit()->text(), "10.0.0.9");
    EXPECT_EQ(form.LevelCombo()->currentIndex(), -1);
    EXPECT_TRUE(form.PasswordEdit()->text().isEmpty());
    form.NameEdit()->setText("Bob B.");
    // Only the name was typed. The level is saved as the combo's -1, and the empty password box
    // must not become an empty password.
    form.Save();
    EXPECT_EQ(StoredLevel("bob"), -1);
    EXPECT_EQ(StoredPassword("bob"), bobHash);
    // The old password still matches, so the hash was kept and not hashed a second time.
    EXPECT_TRUE(CPasswordHash::Matches(StoredPassword("bob"), "pw"));

    // A new password replaces the stored one, in hash form.
    UserInfo alice{};
    ASSERT_TRUE(m_users.GetUserInfo("Alice", alice, stored));
    CUserRegEditDlg aliceForm(m_editor, &alice);
    aliceForm.PasswordEdit()->setText("n3w-secret");
    // Entry 0 is the level stored as 0, which LevelText names MASTER.
    aliceForm.LevelCombo()->setCurrentIndex(0);
    Screenshot(aliceForm, "registrar_admin_edit.png");
    aliceForm.Save();
    EXPECT_TRUE(CPasswordHash::IsHashForm(StoredPassword("Alice")));
    EXPECT_TRUE(CPasswordHash::Matches(StoredPassword("Alice"), "n3w-secret"));
    EXPECT_EQ(StoredLevel("Alice"), 0);
    // The new password must not reach the log in clear.
    EXPECT_EQ(m_log.Text().find("n3w-secret"), std::string::npos);

    // Enter closes the form without saving.
    CUserRegEditDlg enterForm(m_editor, &alice);
    enterForm.show();
    enterForm.NameEdit()->setText("not saved");
    PressEnter(enterForm.NameEdit());
    EXPECT_FALSE(enterForm.isVisible());
    // Read again from the database, so the check does not depend on the copy the form was given.
    ASSERT_TRUE(m_users.GetUserInfo("Alice", alice, stored));
    EXPECT_STREQ(alice.szFullName, "Alice");

    // Registering an ID that exists: "Add user error!", the form closes, the list is unchanged.
    QTimer::singleShot(0, [] {
        auto* modal = qobject_cast<CUserRegEditDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        EXPECT_EQ(modal->windowTitle(), "Admin Registaration");
        EXPECT_EQ(modal->LevelCombo()->currentText(), "MONITORING");
        // "al" exists already, so Save fails and the message arrives through the sink.
        modal->IDEdit()->setText("al");
        modal->PasswordEdit()->setText("x");
        modal->Save();
    });
    list.Register();
    EXPECT_EQ(LastMessage(), "Add user error!");
    EXPECT_EQ(Column(list.List(), 0), (std::vector<std::string>{"Alice", "al", "bob"}));

    // Row 1 is "al", and deleting it leaves its two neighbours in order.
    list.List()->selectRow(1);
    list.Delete();
    EXPECT_EQ(Column(list.List(), 0), (std::vector<std::string>{"Alice", "bob"}));
    list.show();
    PressEnter(list.List());
    EXPECT_FALSE(list.isVisible());
}

// The Audit window reads the trail of the real file: registrar's own edits and castellan's
// records, newest first, filtered as typed, and nothing in it can be changed.
TEST_F(RegistrarDialogs, AuditWindowListsTheTrailNewestFirstWithFiltersAndARefresh)
{
    // Set before the edits, since each record carries the operator known at the time.
    m_editor.AuditAs(&m_db.DB().GetAuditTrail(), "registrar:ops");
    ASSERT_EQ(m_editor.AddServer("10.0.0.21", "game-01"), "");
    ASSERT_EQ(m_editor.AddAccount(Account("night", "pw", ServerManage::GENERAL)), "");
    // A record such as castellan writes for a command. It has a RunID, which the two records of
    // the edits above lack.
    AuditRecord command;
    command.operatorID = "admin";
    command.address = "10.0.0.5";
    command.kind = AuditKinds::Command;
    command.runID = 7;
    command.answer = 0;
    command.detail = "start";
    m_db.DB().GetAuditTrail().Record(command);
    // The windows read the file, so the record has to be written before they open.
    ASSERT_TRUE(m_db.DB().GetAuditTrail().Flush());

    // Opened from the main window's menu, which has it only with a database to read.
    EXPECT_FALSE(AuditAction(CRegistrarDlg(m_editor))->isEnabled());
    CRegistrarDlg main(m_editor, &m_db.SQLite());
    QAction* open = AuditAction(main);
    ASSERT_TRUE(open->isEnabled());
    bool opened = false;
    // The Audit window is modal, so this runs inside its event loop. The result goes out through
    // the flag, and reject() lets trigger() return.
    QTimer::singleShot(0, [&opened] {
        auto* modal = qobject_cast<CAuditDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        // Three records: the machine, the account and the command.
        opened = modal->List()->rowCount() == 3;
        modal->reject();
    });
    open->trigger();
    EXPECT_TRUE(opened);

    CAuditDlg audit(m_db.SQLite());
    // The command was recorded last and so comes first; the two edits follow, newest first.
    EXPECT_EQ(Column(audit.List(), 1), (std::vector<std::string>{"admin", "registrar:ops", "registrar:ops"}));
    EXPECT_EQ(Column(audit.List(), 3), (std::vector<std::string>{"command", "account", "config"}));
    EXPECT_EQ(Column(audit.List(), 4), (std::vector<std::string>{"7", "", ""}));
    EXPECT_EQ(RegistrarUi::CellText(audit.List(), 1, 6), "add night level GENERAL address 10.0.0.9");
    EXPECT_EQ(audit.Status()->text(), "3 records");
    EXPECT_EQ(audit.List()->editTriggers(), QAbstractItemView::NoEditTriggers);

    audit.KindCombo()->setCurrentIndex(audit.KindCombo()->findText("config"));
    // Sent by hand, since setting the index alone does not refresh the list.
    emit audit.KindCombo()->activated(audit.KindCombo()->currentIndex());
    EXPECT_EQ(Column(audit.List(), 6), (std::vector<std::string>{"machine add 10.0.0.21 game-01"}));
    // Not followed by a refresh, so the list still holds the single "config" row that the check
    // after the bad RunID counts on.
    audit.KindCombo()->setCurrentIndex(0);

    // A value that cannot be used is said; the list keeps what it showed. Enter refreshes and
    // leaves the window open.
    audit.show();
    audit.RunIDEdit()->setText("seven");
    audit.RunIDEdit()->setFocus();
    // The box passes Enter to the window, which refreshes instead of closing.
    PressEnter(audit.RunIDEdit());
    EXPECT_EQ(audit.Status()->text(), "'seven' is not a RunID");
    EXPECT_EQ(audit.List()->rowCount(), 1);
    EXPECT_TRUE(audit.isVisible());
    // The blanks are trimmed before the value is used, so this selects RunID 7.
    audit.RunIDEdit()->setText(" 7 ");
    audit.Refresh();
    EXPECT_EQ(Column(audit.List(), 6), (std::vector<std::string>{"start"}));

    // What was written after the window opened appears at the next refresh.
    audit.RunIDEdit()->clear();
    audit.OperatorEdit()->setText("registrar:ops");
    // Adds a record while the window is open; the list does not show it until the refresh.
    ASSERT_EQ(m_editor.DeleteAccount("night"), "");
    audit.Refresh();
    // The command belongs to "admin" and is filtered out, which leaves three of the four records.
    EXPECT_EQ(Column(audit.List(), 6),
              (std::vector<std::string>{"delete night", "add night level GENERAL address 10.0.0.9",
                                        "machine add 10.0.0.21 game-01"}));
    audit.OperatorEdit()->clear();
    audit.Refresh();
    EXPECT_EQ(audit.Status()->text(), "4 records");
    Screenshot(audit, "registrar_audit.png");
}

// An edit that is made while its audit record cannot be written (the trail's file stays locked)
// says so; the record waits and is written with the next edit.
TEST_F(RegistrarDialogs, AnEditWhoseAuditRecordWaitsSaysSo)
{
    // The trail lives in a second database, so locking it stops the audit record but not the edit
    // itself.
    ZirTest::TempCastellanDB trail;
    // The writer gives up after 50 ms, which keeps the test short.
    trail.DB().SetBusyTimeout(50);
    m_editor.AuditAs(&trail.DB().GetAuditTrail(), "registrar:ops");
    CCastellanDB holder;
    ASSERT_TRUE(holder.Initialize(trail.Path().c_str()));
    // Takes the write lock at once and holds it until the ROLLBACK below.
    ASSERT_TRUE(holder.GetSQLite().ExecuteQuery("BEGIN IMMEDIATE"));
    CRegistrarDlg dialog(m_editor);
    dialog.IPEdit()->setText("10.0.0.1");
    dialog.NameEdit()->setText("game-a");
    dialog.AddServer();
    EXPECT_EQ(LastMessage(), RegistrarText::NotAudited);
    EXPECT_EQ(dialog.MachineList()->rowCount(), 1);  // the change stands

    ASSERT_TRUE(holder.GetSQLite().ExecuteQuery("ROLLBACK"));
    m_messages.clear();
    dialog.NewPathEdit()->setText("/opt/zir/Game");
    // The lock is gone, so this edit writes the waiting record as well as its own and gives no
    // warning.
    dialog.AddPath();
    EXPECT_TRUE(m_messages.empty()) << LastMessage();
    std::vector<AuditRecord> records;
    ASSERT_TRUE(CAuditStore(trail.SQLite()).List({}, records));
    ASSERT_EQ(records.size(), 2u);
    // The store lists the oldest first, unlike the window, so the record that waited keeps its
    // place before the newer one.
    EXPECT_EQ(records[0].detail, "machine add 10.0.0.1 game-a");
    EXPECT_EQ(records[1].detail, "path add /opt/zir/Game");
}

TEST_F(RegistrarDialogs, AgentSetupFileIsWrittenOnlyWithAnAllowedPort)
{
    const std::string path = m_db.Dir().File("RegistrarClient.ini");
    // The file does not exist yet, so the port is the default 10117 and the address is empty.
    CBailiffSetupFile file(path);
    {
        CRegistrarClient dialog(file);
        EXPECT_EQ(dialog.GenerateButton()->text(), "Generate RegistrarClient.ini!");
        EXPECT_EQ(dialog.PortEdit()->text(), "10117");
        EXPECT_TRUE(dialog.PortEdit()->isReadOnly());
        dialog.AddressEdit()->setText("10.1.2.3");
        Screenshot(dialog, "registrar_client.png");
        dialog.Generate();
        // The screenshot made the window visible, so being hidden now shows that Generate closed
        // it.
        EXPECT_FALSE(dialog.isVisible());
    }
    CIniFile written;
    ASSERT_TRUE(written.Load(path.c_str()));
    ASSERT_NE(written.Find("Bailiff", "CastellanIP"), nullptr);
    EXPECT_EQ(*written.Find("Bailiff", "CastellanIP"), "10.1.2.3");
    EXPECT_EQ(*written.Find("Bailiff", "CastellanPort"), "10117");
    {
        // Made from the same setup file object, which has kept the values given to it by the first
        // window.
        CRegistrarClient again(file);  // the values written in this run
        EXPECT_EQ(again.AddressEdit()->text(), "10.1.2.3");
    }

    // Changes the port behind the object's back, as an edit by hand would; a new object then has
    // to read it.
    ASSERT_TRUE(Ini::WriteString("Bailiff", "CastellanPort", "80", path.c_str()));
    const std::string before = ZirTest::ReadFile(path);
    CBailiffSetupFile hand(path);
    CRegistrarClient blocked(hand);
    EXPECT_EQ(blocked.PortEdit()->text(), "80");
    blocked.AddressEdit()->setText("10.9.9.9");
    blocked.Generate();
    EXPECT_NE(LastMessage().find("1024 to 49151"), std::string::npos) << LastMessage();
    EXPECT_EQ(ZirTest::ReadFile(path), before);
}
} // namespace
