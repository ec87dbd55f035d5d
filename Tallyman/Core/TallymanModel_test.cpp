/*
 * Checks how a ServerID is composed from type, group, zone and channel, and how the model binds
 * ServerIDs to run infos through the bind file. The first two tests are tables of cases over plain
 * functions; the others run the model over a temporary database and bind file. A second
 * CBindServerID built over the same path reads back what reached the disk, so a change made only
 * in memory is told apart from a saved one. The last test also compares the audit records, in
 * order, with the calls that caused them.
 */
#include "Tallyman/Core/TallymanModel.h"

#include <gtest/gtest.h>

#include <string>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "TestSupport/TempCastellanDB.h"

namespace
{
// The four keys as the boxes give them, -1 standing for a box without a selection, and the
// ServerID they must compose to. From the low byte up it holds type, group, channel and zone:
// 0x01050302 is type 2, group 3, channel 5, zone 1.
struct ComposeCase
{
    int type, group, zone, channel;
    std::uint32_t serverID;
};

TEST(TallymanCompose, EachTypeKeepsOnlyItsFields)
{
    // In the case of type 7, group 0x1FF is cut to 0xFF and channel 0x102 to 0x02, while zone 9 is
    // dropped, which leaves 0x0002FF07.
    const ComposeCase cases[] = {
        {2, 3, 1, 5, 0x01050302u},     // a game server: every field
        {0, 3, 1, 5, 0x00050000u},     // no group, no zone
        {4, 3, 1, 5, 0x00000004u},     // neither group nor channel nor zone
        {1, 3, 1, 5, 0x00050301u},     // zone cleared, channel kept
        {7, 0x1FF, 9, 0x102, 0x0002FF07u},  // only the low byte of a key counts
        {2, -1, -1, -1, 0xFFFFFF02u},  // empty boxes give 0xFF
        {-1, 3, 1, 5, 0x000503FFu},    // no type: its byte is 0xFF, the zone cleared
    };
    for (const ComposeCase& c : cases)
        EXPECT_EQ(Tallyman::Compose(c.type, c.group, c.zone, c.channel), c.serverID)
            << c.type << "," << c.group << "," << c.zone << "," << c.channel;
    // The text is padded to eight upper-case digits, so a small value such as 0xAB still shows all
    // four bytes.
    EXPECT_EQ(Tallyman::ServerIDText(0x01050302u), "0x01050302");
    EXPECT_EQ(Tallyman::ServerIDText(0xABu), "0x000000AB");
}

TEST(TallymanCompose, TypeDecidesWhichBoxesAreOpen)
{
    struct Case
    {
        std::uint32_t type;
        bool group, zone, channel;
    };
    // Open boxes and kept fields are different things: type 1 opens the group box alone, yet
    // Compose keeps the channel for it.
    const Case cases[] = {{0, false, false, true}, {1, true, false, false}, {2, true, true, true},
                          {3, true, false, false}, {4, false, false, false}, {7, true, false, true},
                          {8, false, false, false}, {0xFF, false, false, false}};
    for (const Case& c : cases)
    {
        // The upper three bytes are filled, so a decision that looked beyond the type byte would
        // show up here.
        const Tallyman::Enabled e = Tallyman::EnabledFor(0x01020300u | c.type);
        EXPECT_EQ(e.group, c.group) << c.type;
        EXPECT_EQ(e.zone, c.zone) << c.type;
        EXPECT_EQ(e.channel, c.channel) << c.type;
    }
}

class TallymanModelFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int runID : {3, 5, 9})
            ASSERT_TRUE(m_db.SQLite().ExecuteQuery(
                ("INSERT INTO TblRunInfo VALUES (" + std::to_string(runID) + ", 1, 1, 16777226)").c_str()));
        // The rows went straight into the database, so the run-info table has to be read again
        // before a model uses it.
        ASSERT_TRUE(m_runInfos.ReloadRunInfo());
    }
    // Declared first because the two members below are initialised from it; it is also destroyed
    // last.
    ZirTest::TempCastellanDB m_db;
    CBailiffManager m_runInfos{m_db.DB()};
    std::string m_bindPath = m_db.Dir().File("ZirSetupBindServerID.ini");
};

TEST_F(TallymanModelFiles, PruneDropsRunIDsGoneFromTheDatabaseAtTheNextSave)
{
    {
        // RunIDs 4 and 12 have no run info in the fixture, so they are the ones to be pruned.
        CBindServerID earlier(m_bindPath.c_str());
        ASSERT_TRUE(earlier.Bind(3, 0x103) && earlier.Bind(4, 0x104) && earlier.Bind(12, 0x112));
        ASSERT_TRUE(earlier.Save());
    }
    CBindServerID binds(m_bindPath.c_str());
    CTallymanModel model(m_runInfos, binds);
    EXPECT_EQ(model.LoadAndPrune(), (std::vector<std::uint32_t>{4, 12}));
    EXPECT_EQ(CBindServerID(m_bindPath.c_str()).GetCount(), 3u);  // not saved by the prune

    // There is one row for each run info, not for each binding: RunID 5 has a row without being
    // bound, and the pruned 4 and 12 have none.
    const std::vector<CTallymanModel::Row> rows = model.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].serverID, "0x00000103");
    EXPECT_EQ(rows[1].serverID, "not matched");
    EXPECT_EQ(rows[0].ip, "10.0.0.1");

    // The save after a match writes the whole map held in memory, so the removal of 4 and 12
    // reaches the file together with the new binding of 5.
    EXPECT_EQ(model.Match(5, false, 0x205), CTallymanModel::MatchResult::Bound);
    CBindServerID saved(m_bindPath.c_str());
    EXPECT_EQ(saved.GetBindings(), (CBindServerID::BindMap{{3, 0x103}, {5, 0x205}}));
}

TEST_F(TallymanModelFiles, RematchToATakenServerIDUnbindsAndReportsTheError)
{
    // The bind file does not exist yet, so the model starts with no bindings.
    CBindServerID binds(m_bindPath.c_str());
    CTallymanModel model(m_runInfos, binds);
    (void)model.LoadAndPrune();
    ASSERT_EQ(model.Match(3, false, 0x103), CTallymanModel::MatchResult::Bound);
    ASSERT_EQ(model.Match(5, false, 0x205), CTallymanModel::MatchResult::Bound);
    // Its own ServerID again: unbound, saved, bound again.
    ASSERT_EQ(model.Match(3, true, 0x103), CTallymanModel::MatchResult::Bound);
    EXPECT_EQ(CBindServerID(m_bindPath.c_str()).GetBindings(), (CBindServerID::BindMap{{3, 0x103}, {5, 0x205}}));

    // 0x205 belongs to RunID 5. The old binding of RunID 3 is given up before the new one is
    // tried, so the refusal leaves RunID 3 with none, in the file too.
    EXPECT_EQ(model.Match(3, true, 0x205), CTallymanModel::MatchResult::BindingError);
    EXPECT_EQ(CBindServerID(m_bindPath.c_str()).GetBindings(), (CBindServerID::BindMap{{5, 0x205}}));

    // A bind file that cannot be written is reported; the binding is made in memory.
    CBindServerID unwritable(m_db.Dir().File("missing/bind.ini").c_str());
    // The directory "missing" is not created here, so the save has nowhere to write.
    CTallymanModel stuck(m_runInfos, unwritable);
    EXPECT_EQ(stuck.Match(9, false, 0x309), CTallymanModel::MatchResult::SaveFailed);
}
// Each change of the bind file is in the audit trail as the operator's config record, with the
// RunID and whether it was made; pruned bindings once a save has written them.
TEST_F(TallymanModelFiles, EveryBindFileChangeIsRecordedAsConfig)
{
    {
        CBindServerID earlier(m_bindPath.c_str());
        ASSERT_TRUE(earlier.Bind(3, 0x103) && earlier.Bind(4, 0x104));
        ASSERT_TRUE(earlier.Save());
    }
    CAuditTrail& trail = m_db.DB().GetAuditTrail();
    const std::string tallyman = CAuditTrail::ToolOperator("tallyman");
    // Only the prefix is fixed; of what follows the colon the test asks just that it is not empty.
    EXPECT_EQ(tallyman.rfind("tallyman:", 0), 0u) << tallyman;
    EXPECT_GT(tallyman.size(), std::string("tallyman:").size());

    CBindServerID binds(m_bindPath.c_str());
    CTallymanModel model(m_runInfos, binds);
    // Set before the first match, whose save writes the prune and brings its record.
    model.AuditAs(&trail, tallyman);
    ASSERT_EQ(model.LoadAndPrune(), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(model.Match(5, false, 0x205), CTallymanModel::MatchResult::Bound);
    EXPECT_EQ(model.Match(3, true, 0x205), CTallymanModel::MatchResult::BindingError);
    // A refused binding is itself recorded, so it does not count as a failure of the audit.
    EXPECT_FALSE(model.AuditFailed());
    CBindServerID unwritable(m_db.Dir().File("missing/bind.ini").c_str());
    CTallymanModel stuck(m_runInfos, unwritable);
    // Both models write to the same trail, so this model's record follows those of the first.
    stuck.AuditAs(&trail, tallyman);
    EXPECT_EQ(stuck.Match(9, false, 0x309), CTallymanModel::MatchResult::SaveFailed);

    struct Expected
    {
        std::int64_t runID;
        int answer;
        const char* detail;
    };
    // Answer 0 marks a change that was made, 1 one that was not. The first match gives two
    // records, the prune's and its own; the rematch of RunID 3 also gives two, since its unbinding
    // succeeds before the binding is refused.
    const Expected expected[] = {
        {4, 0, "bind-file unbind ServerID 0x00000104 (its run info is gone)"},
        {5, 0, "bind-file bind ServerID 0x00000205"},
        {3, 0, "bind-file unbind ServerID 0x00000103"},
        {3, 1, "bind-file bind ServerID 0x00000205 (refused: another run info has it)"},
        {9, 1, "bind-file bind ServerID 0x00000309 (not saved)"},
    };
    std::vector<AuditRecord> records;
    ASSERT_TRUE(CAuditStore(m_db.SQLite()).List({}, records));
    // Has to stop the test on a mismatch, because the loop indexes expected by the number of
    // records found.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_EQ(records[i].kind, AuditKinds::Config);
        EXPECT_EQ(records[i].operatorID, tallyman);
        EXPECT_EQ(records[i].runID, expected[i].runID) << expected[i].detail;
        EXPECT_EQ(records[i].answer, expected[i].answer) << expected[i].detail;
        EXPECT_EQ(records[i].detail, expected[i].detail);
    }
    EXPECT_TRUE(CAuditStore(m_db.SQLite()).Verify().intact);
}
} // namespace
