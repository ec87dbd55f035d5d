// The binding tool's dialog offscreen on a real database, server-group file and bind file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableWidget>
#include <string>
#include <vector>

#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "Tallyman/Dialogs/TallymanDlg.h"
#include "TestSupport/TempCastellanDB.h"

// LeakSanitizer looks this function up by its C name and ignores leaks whose stack passes through
// libfontconfig. It has to stay outside the unnamed namespace, where the sanitizer could not find
// it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

namespace
{
// Creates the application at the first call and returns the same one afterwards: Qt allows one per
// process and needs it before any widget.
QApplication& App()
{
    // QApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "Tallyman_Dialogs_test";
    static char* argv[] = {name, nullptr};
    // Not deleted, so it lasts until the process ends, whatever the order of the tests.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Types 0-4 and 9, groups 1 and 3, zones 1 and 2, channels 5 and 6.
const char* const ServerGroupFile =
    "[SERVER_GROUP]\r\nSERVER_GROUP_NUM=2\r\nSERVER_GROUP_KEY0=1\r\nSERVER_GROUP_STRING0=Aurora\r\n"
    "SERVER_GROUP_KEY1=3\r\nSERVER_GROUP_STRING1=Borealis\r\n"
    "[SERVER_TYPE]\r\nSERVER_TYPE_NUM=6\r\nSERVER_TYPE_KEY0=0\r\nSERVER_TYPE_STRING0=Login\r\n"
    "SERVER_TYPE_KEY1=1\r\nSERVER_TYPE_STRING1=Auth\r\nSERVER_TYPE_KEY2=2\r\nSERVER_TYPE_STRING2=Game\r\n"
    "SERVER_TYPE_KEY3=3\r\nSERVER_TYPE_STRING3=Agent\r\nSERVER_TYPE_KEY4=4\r\nSERVER_TYPE_STRING4=UID\r\n"
    "SERVER_TYPE_KEY5=9\r\nSERVER_TYPE_STRING5=Other\r\n"
    "[GAMESERVER]\r\nGAME_ZONE_NUM=2\r\nGAME_ZONE_KEY0=1\r\nGAME_ZONE_STRING0=Zone One\r\n"
    "GAME_ZONE_KEY1=2\r\nGAME_ZONE_STRING1=Zone Two\r\n"
    "[GENERAL]\r\nGAME_CHANNEL_NUM=2\r\nGAME_CHANNEL_KEY0=5\r\nGAME_CHANNEL_STRING0=Channel 5\r\n"
    "GAME_CHANNEL_KEY1=6\r\nGAME_CHANNEL_STRING1=Channel 6\r\n";

// Picks an entry as a user would. setCurrentIndex alone does not emit activated, the signal the
// dialog listens to, so it is emitted by hand. This works on a closed box too. A missing text
// fails the test but only leaves this helper, not its caller.
void Choose(QComboBox* combo, const QString& text)
{
    const int index = combo->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// The texts of one column from top to bottom, so a whole column can be compared at once.
std::vector<std::string> Column(const QTableWidget* list, int column)
{
    std::vector<std::string> cells;
    for (int row = 0; row < list->rowCount(); ++row)
        cells.push_back(list->item(row, column)->text().toStdString());
    return cells;
}

// Three run infos, 1 to 3, sharing one machine, path and option, plus a server-group file.
// Messages are collected in m_messages instead of opening boxes.
class TallymanDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Before anything else, as the dialogs built in the tests need the application.
        App();
        CTallymanDlg::SetMessageSinkForTest([this](const QString& text) { m_messages.push_back(text.toStdString()); });
        ZirTest::WriteFile(m_db.Dir().File("ZirSetupServerGroup.ini"), ServerGroupFile);
        CSQLite& sql = m_db.SQLite();
        ASSERT_TRUE(sql.ExecuteQuery("INSERT INTO TblServerInfo VALUES (16777226, 'game-a')"));
        ASSERT_TRUE(sql.ExecuteQuery("INSERT INTO TblRunPath VALUES (1, '/opt/zir/bin/ZirGameServer')"));
        ASSERT_TRUE(sql.ExecuteQuery("INSERT INTO TblRunOptions VALUES (1, '-zone 1')"));
        for (int runID : {1, 2, 3})
            ASSERT_TRUE(sql.ExecuteQuery(
                ("INSERT INTO TblRunInfo VALUES (" + std::to_string(runID) + ", 1, 1, 16777226)").c_str()));
        // Loads the rows just inserted; the dialogs list what this table holds.
        ASSERT_TRUE(m_runInfos.ReloadRunInfo());
    }
    // The sink captures this fixture, so it must not outlast it.
    void TearDown() override { CTallymanDlg::SetMessageSinkForTest({}); }

    std::string Bind() const { return m_db.Dir().File("ZirSetupBindServerID.ini"); }
    // Reads the file anew at each call, so it shows what was saved and not what a dialog holds in
    // memory.
    CBindServerID::BindMap Saved() const { return CBindServerID(Bind().c_str()).GetBindings(); }

    // Comes first, as m_runInfos is built from it.
    ZirTest::TempCastellanDB m_db;
    CBailiffManager m_runInfos{m_db.DB()};
    std::vector<std::string> m_messages;
};

TEST_F(TallymanDialog, ComposesFromTheBoxesAndOpensThemByType)
{
    CServerGroupTable names(m_db.Dir().File("ZirSetupServerGroup.ini").c_str());
    CBindServerID binds(Bind().c_str());
    CTallymanDlg dialog(m_runInfos, binds, names);
    EXPECT_TRUE(dialog.NewEdit()->text().isEmpty());  // nothing composed before a change
    EXPECT_FALSE(dialog.GroupCombo()->isEnabled());

    // The group and channel boxes are still closed here, but their picks count: they are what the
    // Game type composes below.
    Choose(dialog.GroupCombo(), "Borealis");
    Choose(dialog.ChannelCombo(), "Channel 5");
    Choose(dialog.TypeCombo(), "Game");
    // Zone 1 is the preselected first entry, then channel 5, group 3 and type 2.
    EXPECT_EQ(dialog.NewEdit()->text(), "0x01050302");
    EXPECT_TRUE(dialog.GroupCombo()->isEnabled() && dialog.ZoneCombo()->isEnabled() &&
                dialog.ChannelCombo()->isEnabled());
    Choose(dialog.TypeCombo(), "Auth");
    // Type 1 drops the zone but keeps channel 5, even though the channel box closes.
    EXPECT_EQ(dialog.NewEdit()->text(), "0x00050301");
    EXPECT_TRUE(dialog.GroupCombo()->isEnabled());
    EXPECT_FALSE(dialog.ZoneCombo()->isEnabled() || dialog.ChannelCombo()->isEnabled());
    Choose(dialog.TypeCombo(), "Login");
    // Type 0 drops the group and the zone, so only the channel byte remains.
    EXPECT_EQ(dialog.NewEdit()->text(), "0x00050000");
    EXPECT_TRUE(dialog.ChannelCombo()->isEnabled());
    Choose(dialog.TypeCombo(), "UID");
    EXPECT_EQ(dialog.NewEdit()->text(), "0x00000004");
    // Type 9 is in the file but opens none of the boxes.
    Choose(dialog.TypeCombo(), "Other");
    EXPECT_FALSE(dialog.GroupCombo()->isEnabled() || dialog.ZoneCombo()->isEnabled() ||
                 dialog.ChannelCombo()->isEnabled());
}

TEST_F(TallymanDialog, MatchBindsSavesAndRefusesATakenServerID)
{
    {
        CBindServerID earlier(Bind().c_str());
        ASSERT_TRUE(earlier.Bind(2, 0x00050000u) && earlier.Bind(8, 0x0105FF02u));  // RunID 8 is gone
        ASSERT_TRUE(earlier.Save());
    }
    CServerGroupTable names(m_db.Dir().File("ZirSetupServerGroup.ini").c_str());
    CBindServerID binds(Bind().c_str());
    CTallymanDlg dialog(m_runInfos, binds, names);
    // Rows stand in the order of RunIDs 1, 2, 3. RunID 8 has no run info and so no row.
    EXPECT_EQ(Column(dialog.List(), 1), (std::vector<std::string>{"not matched", "0x00050000", "not matched"}));

    // Nothing is selected yet, so this only gives the hint and binds nothing.
    dialog.Match();
    EXPECT_EQ(m_messages, (std::vector<std::string>{"Select bindinfo. then match~"}));

    // Before any box changed, the new ServerID is 0; the gone RunID 8 leaves the file now.
    dialog.List()->selectRow(0);
    EXPECT_EQ(dialog.SelectedEdit()->text(), "not matched");
    dialog.Match();
    EXPECT_EQ(Saved(), (CBindServerID::BindMap{{1, 0}, {2, 0x00050000u}}));
    // ServerID 0 is a binding like any other: the row reads 0x00000000, not "not matched".
    EXPECT_EQ(Column(dialog.List(), 1), (std::vector<std::string>{"0x00000000", "0x00050000", "not matched"}));

    // RunID 1 re-matched to RunID 2's ServerID: "Binding Error!", RunID 1 unbound in the file,
    // the list left as it was.
    Choose(dialog.ChannelCombo(), "Channel 5");
    // Type 0 with channel 5 composes 0x00050000, exactly what RunID 2 already holds.
    Choose(dialog.TypeCombo(), "Login");
    ASSERT_EQ(dialog.NewServerID(), 0x00050000u);
    dialog.List()->selectRow(0);
    dialog.Match();
    EXPECT_EQ(m_messages.back(), "Binding Error!");
    EXPECT_EQ(Saved(), (CBindServerID::BindMap{{2, 0x00050000u}}));
    EXPECT_EQ(Column(dialog.List(), 1)[0], "0x00000000");

    // Its own ServerID again: RunID 2 keeps it.
    dialog.List()->selectRow(1);
    // The row is bound, so its old binding is released first and the same ServerID is free to be
    // bound again.
    dialog.Match();
    EXPECT_EQ(Saved(), (CBindServerID::BindMap{{2, 0x00050000u}}));
    // This match refills the list, and RunID 1 now shows that the refused attempt left it unbound.
    EXPECT_EQ(Column(dialog.List(), 1), (std::vector<std::string>{"not matched", "0x00050000", "not matched"}));

    // Channel 5 is still chosen from before; with group 3, zone 1 and type 2 it gives 0x01050302.
    Choose(dialog.GroupCombo(), "Borealis");
    Choose(dialog.ZoneCombo(), "Zone One");
    Choose(dialog.TypeCombo(), "Game");
    dialog.List()->selectRow(2);
    dialog.Match();
    EXPECT_EQ(Column(dialog.List(), 1), (std::vector<std::string>{"not matched", "0x00050000", "0x01050302"}));
    // The refill after the match dropped the selection, so the row is selected again for the
    // picture.
    dialog.List()->selectRow(2);
    dialog.show();
    QApplication::processEvents();
    // The picture is written to the directory the test runs in.
    EXPECT_TRUE(dialog.grab().save("tallyman.png"));
    // The hint and the binding error; matches that succeed say nothing.
    EXPECT_EQ(m_messages.size(), 2u);

    // sendEvent delivers at once and does not take the event over, so it can live on the stack.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &enter);
    // Enter accepts the dialog, which hides it.
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(TallymanDialog, MissingServerGroupFileGivesEmptyBoxesAndFFBytes)
{
    // Neither this file nor the bind file below exists: the dialog must still open, with empty
    // boxes and no bindings.
    CServerGroupTable names(m_db.Dir().File("absent.ini").c_str());
    CBindServerID binds(m_db.Dir().File("absent-bind.ini").c_str());
    CTallymanDlg dialog(m_runInfos, binds, names);
    EXPECT_EQ(dialog.TypeCombo()->count(), 0);
    EXPECT_EQ(Column(dialog.List(), 1), (std::vector<std::string>{"not matched", "not matched", "not matched"}));
    // Called directly, because an empty box has no entry to pick. Each box gives -1, which becomes
    // 0xFF in its byte.
    dialog.Compose();
    EXPECT_EQ(dialog.NewEdit()->text(), "0x00FFFFFF");  // type 0xFF: no zone
}
} // namespace
