/*
 * Exercises the audit trail end to end against a real database file in a temporary directory. Each
 * test queues records through the database's own trail, flushes them into the table, and reads
 * them back through a store on the same connection, since the store sees only what has been
 * written. Between those steps the tests tamper with copies, hold the write lock from a second
 * connection, remove old records or set a deadline, and then check the listing, the counters or
 * the hash chain. Each test gets a new fixture, so Seq starts from 1 every time.
 */
#include "ManageLibrary/Db/AuditTrail.h"

#include "ManageLibrary/Db/CastellanDB.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using ZirTest::TempDir;

// With timeMs left at 0 the trail stamps the record when it is queued; tests that filter, age or
// fold by time pass their own. The address is fixed, so two calls with the same arguments give
// records that can count as identical refusals.
AuditRecord Make(const std::string& who, const char* kind, std::optional<std::int64_t> runID, int answer,
                 const std::string& detail, std::int64_t timeMs = 0)
{
    AuditRecord record;
    record.timeMs = timeMs;
    record.operatorID = who;
    record.address = "127.0.0.1";
    record.kind = kind;
    record.runID = runID;
    record.answer = answer;
    record.detail = detail;
    return record;
}

struct AuditFixture : ::testing::Test
{
    // The order of these members matters: path is built from dir, and db is destroyed before dir.
    TempDir dir;
    std::string path = dir.File("CastellanDB.dat");
    CCastellanDB db;
    void SetUp() override { ASSERT_TRUE(db.Initialize(path.c_str())); }
    CAuditStore Store() { return CAuditStore(db.GetSQLite()); }
};

TEST_F(AuditFixture, FlushedRecordsChainAndListInOrderWithFilters)
{
    CAuditTrail& trail = db.GetAuditTrail();
    trail.Record(Make("admin", AuditKinds::Login, std::nullopt, 0, "level MASTER", 1000));
    trail.Record(Make("admin", AuditKinds::Command, 7, 0, "start", 2000));
    trail.Record(Make("guest", AuditKinds::LoginFailed, std::nullopt, 4, "wrong password", 3000));
    trail.Record(Make("admin", AuditKinds::Command, 8, 3, "terminate", 4000));
    ASSERT_TRUE(trail.Flush());
    EXPECT_FALSE(trail.HasWaiting());

    std::vector<AuditRecord> all;
    ASSERT_TRUE(Store().List({}, all));
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].seq, static_cast<std::int64_t>(i + 1));
    // The first record is hashed over an empty previous hash, and the second over the first's,
    // which ties each to its predecessor.
    EXPECT_EQ(all[0].hash, CAuditStore::ChainHash("", all[0]));
    EXPECT_EQ(all[1].hash, CAuditStore::ChainHash(all[0].hash, all[1]));

    struct Case
    {
        AuditFilter filter;
        std::vector<std::int64_t> seqs;
    };
    AuditFilter since;
    // Both bounds are inclusive: of the times 1000 to 4000, the range 2000 to 3000 must give
    // records 2 and 3.
    since.sinceMs = 2000;
    since.untilMs = 3000;
    AuditFilter who;
    who.operatorID = "admin";
    AuditFilter run;
    run.runID = 8;
    AuditFilter kind;
    kind.kind = AuditKinds::Command;
    AuditFilter latest;
    latest.limit = 2;
    AuditFilter quote;
    // Pasted into the SQL text, this would turn the condition into one that is true for every row;
    // the expected empty list shows that it is compared as plain text.
    quote.operatorID = "admin' OR '1'='1";
    const Case cases[] = {{since, {2, 3}}, {who, {1, 2, 4}}, {run, {4}},
                          {kind, {2, 4}},  {latest, {3, 4}}, {quote, {}}};
    for (const Case& c : cases)
    {
        std::vector<AuditRecord> found;
        ASSERT_TRUE(Store().List(c.filter, found));
        std::vector<std::int64_t> seqs;
        for (const AuditRecord& r : found)
            seqs.push_back(r.seq);
        // Comparing whole vectors checks the order too: the latest two must come back as 3, 4 and
        // not 4, 3.
        EXPECT_EQ(seqs, c.seqs);
    }
    const AuditVerification check = Store().Verify();
    EXPECT_TRUE(check.intact) << check.problem;
    EXPECT_EQ(check.records, 4);
}

TEST_F(AuditFixture, VerifyNamesTheEditedOrMissingRecord)
{
    CAuditTrail& trail = db.GetAuditTrail();
    for (int i = 0; i < 5; ++i)
        trail.Record(Make("admin", AuditKinds::Command, i, 0, "start"));
    ASSERT_TRUE(trail.Flush());

    struct Case
    {
        const char* tamper;
        std::int64_t broken;
    };
    // Deleting record 2 must be reported as 2, the number that is gone, and not as 3, the next one
    // still present.
    const Case cases[] = {
        {"UPDATE TblAudit SET Answer = 1 WHERE Seq = 3", 3},
        {"DELETE FROM TblAudit WHERE Seq = 2", 2},
        {"UPDATE TblAudit SET Detail = 'x' WHERE Seq = 4", 4},
    };
    for (const Case& c : cases)
    {
        // Each case damages its own copy, so one edit cannot hide behind an earlier one, and the
        // chain in the fixture's file must still verify after the loop.
        TempDir copyDir;
        const std::string copy = copyDir.File("copy.dat");
        ASSERT_TRUE(db.GetSQLite().ExecuteQuery(("VACUUM INTO '" + copy + "'").c_str()));
        CSQLite other;
        ASSERT_TRUE(other.Open(copy.c_str()));
        ASSERT_TRUE(other.ExecuteQuery(c.tamper));
        const AuditVerification check = CAuditStore(other).Verify();
        EXPECT_FALSE(check.intact) << c.tamper;
        EXPECT_EQ(check.brokenSeq, c.broken) << c.tamper << ": " << check.problem;
        EXPECT_NE(check.problem.find(std::to_string(c.broken)), std::string::npos) << check.problem;
    }
    EXPECT_TRUE(Store().Verify().intact);
}

TEST_F(AuditFixture, BusyStoreKeepsRecordsUntilTheNextFlush)
{
    CSQLite blocker;
    ASSERT_TRUE(blocker.Open(path.c_str()));
    // Takes the write lock at once without changing anything, so the flush below meets a busy file
    // until the COMMIT.
    ASSERT_TRUE(blocker.ExecuteQuery("BEGIN IMMEDIATE"));
    // A short wait lets the expected failure return quickly instead of after the default time-out.
    db.SetBusyTimeout(20);
    db.GetSQLite().SetLogErrors(false);
    CAuditTrail& trail = db.GetAuditTrail();
    trail.Record(Make("admin", AuditKinds::Login, std::nullopt, 0, "a"));
    trail.Record(Make("admin", AuditKinds::Logout, std::nullopt, 0, "b"));
    EXPECT_FALSE(trail.Flush());
    EXPECT_EQ(trail.GetWaiting(), 2u);
    ASSERT_TRUE(blocker.ExecuteQuery("COMMIT"));
    EXPECT_TRUE(trail.Flush());
    EXPECT_EQ(trail.GetWaiting(), 0u);
    std::vector<AuditRecord> all;
    ASSERT_TRUE(Store().List({}, all));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].detail, "b");
    EXPECT_EQ(trail.GetLost(), 0u);
}

TEST_F(AuditFixture, RetentionRemovesOldRecordsAndTheChainStillVerifies)
{
    const std::int64_t now = CAuditTrail::NowMs();
    // The LL suffix keeps the products in 64 bits: 500 days are 43,200,000,000 ms, too many for a
    // 32-bit int.
    constexpr std::int64_t Day = 24LL * 3600 * 1000;
    CAuditTrail& trail = db.GetAuditTrail();
    trail.Record(Make("admin", AuditKinds::Login, std::nullopt, 0, "old", now - 500 * Day));
    trail.Record(Make("admin", AuditKinds::Logout, std::nullopt, 0, "old", now - 401 * Day));
    trail.Record(Make("admin", AuditKinds::Login, std::nullopt, 0, "new", now - 1 * Day));
    ASSERT_TRUE(trail.Flush());
    // The default retention is 400 days, so the records 500 and 401 days old go and the one a day
    // old stays, still under Seq 3.
    trail.ApplyRetention();
    std::vector<AuditRecord> left;
    ASSERT_TRUE(Store().List({}, left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].seq, 3);
    EXPECT_TRUE(Store().Verify().intact) << Store().Verify().problem;
    // Appending after the removal goes on from the anchor.
    trail.Record(Make("admin", AuditKinds::Logout, std::nullopt, 0, "new"));
    ASSERT_TRUE(trail.Flush());
    const AuditVerification check = Store().Verify();
    EXPECT_TRUE(check.intact) << check.problem;
    EXPECT_EQ(check.records, 2);
}
TEST_F(AuditFixture, SizeCapKeepsTheNewestInBoundedStepsAndTheChainStillVerifies)
{
    CAuditTrail& trail = db.GetAuditTrail();
    // Turns removal by age off, so that only the size cap decides what goes.
    trail.SetRetentionDays(0);
    trail.SetMaxRecords(4);
    // With a step of 5000 this makes 5010 records, of which 5006 are over the cap of 4. The first
    // call removes 5000 and reports more to do; the second removes the last 6, leaving 5007 to
    // 5010.
    const std::int64_t total = CAuditTrail::RemovalStep + 10;
    for (std::int64_t i = 0; i < total; ++i)
        trail.Record(Make("admin", AuditKinds::Command, i, 0, "start"));
    ASSERT_TRUE(trail.Flush());
    // One step at a time, so that no call holds the thread long; the last one finishes.
    EXPECT_TRUE(trail.ApplyRetention());
    EXPECT_TRUE(trail.IsRetentionPending());
    EXPECT_FALSE(trail.ApplyRetention());
    std::vector<AuditRecord> left;
    ASSERT_TRUE(Store().List({}, left));
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left.front().seq, total - 3);
    EXPECT_TRUE(Store().Verify().intact) << Store().Verify().problem;
    EXPECT_EQ(Store().RemoveBeyond(4), 0);
    trail.Record(Make("admin", AuditKinds::Logout, std::nullopt, 0, "after"));
    ASSERT_TRUE(trail.Flush());
    const AuditVerification check = Store().Verify();
    EXPECT_TRUE(check.intact) << check.problem;
    // Five, one over the cap: a flush does not trim, only the next ApplyRetention would.
    EXPECT_EQ(check.records, 5);
}

TEST_F(AuditFixture, IdenticalRefusalsFoldIntoOneRecordThatCountsThem)
{
    CAuditTrail& trail = db.GetAuditTrail();
    // Starts a minute back, so that all the times used below, up to 16 seconds later, are still in
    // the past.
    const std::int64_t t = CAuditTrail::NowMs() - 60000;
    const std::int64_t window = CAuditTrail::FoldWindow.count();
    for (int i = 0; i < 5; ++i)
        trail.Record(Make("guest", AuditKinds::LoginFailed, std::nullopt, 4, "password does not match", t + i * 1000));
    // Another action ends the fold; the same refusal after the window starts a new one.
    trail.Record(Make("admin", AuditKinds::Login, std::nullopt, 0, "level MASTER", t + 5000));
    trail.Record(Make("admin", AuditKinds::Command, 1, 4, "start", t + 6000));
    // Exactly one window after the first refusal already counts as outside it, so this one is
    // stored as a record of its own.
    trail.Record(Make("admin", AuditKinds::Command, 1, 4, "start", t + 6000 + window));
    // Successes are never folded.
    trail.Record(Make("admin", AuditKinds::Command, 1, 0, "start", t + 6000 + window));
    trail.Record(Make("admin", AuditKinds::Command, 1, 0, "start", t + 6000 + window));
    ASSERT_TRUE(trail.Flush());
    std::vector<AuditRecord> all;
    ASSERT_TRUE(Store().List({}, all));
    std::vector<std::string> details;
    for (const AuditRecord& r : all)
        details.push_back(r.kind + ":" + r.detail);
    // The first refusal is stored as it came, and the other four become one summary placed before
    // the login that ended the fold. The refused commands had no repeats, so they get no summary.
    const std::vector<std::string> expected = {
        "login-failed:password does not match",
        "login-failed:password does not match (repeated 4 more times within 5 s)",
        "login:level MASTER",
        "command:start",
        "command:start",
        "command:start",
        "command:start",
    };
    EXPECT_EQ(details, expected);
    EXPECT_EQ(trail.GetFolded(), 4u);
}

TEST_F(AuditFixture, ReadsSeeWaitingRecordsGoBackPageByPageAndGiveUpAtTheDeadline)
{
    CAuditTrail& trail = db.GetAuditTrail();
    for (int i = 1; i <= 5; ++i)
        trail.Record(Make("admin", AuditKinds::Command, i, 0, "start"));
    // Not flushed yet: the read writes them first.
    AuditFilter latest;
    latest.limit = 2;
    std::vector<AuditRecord> page;
    ASSERT_EQ(trail.Read(latest, page), CAuditTrail::EReadResult::Done);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].seq, 4);
    // Paging back starts from the oldest record shown: the first page holds 4 and 5, so the next
    // is the latest two before 4, which are 2 and 3.
    latest.beforeSeq = page[0].seq;
    ASSERT_EQ(trail.Read(latest, page), CAuditTrail::EReadResult::Done);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].seq, 2);
    EXPECT_EQ(page[1].seq, 3);

    // A statement that runs past its deadline gives up and says so; lifting the bound reads again.
    CSQLite& sqlite = db.GetSQLite();
    sqlite.SetLogErrors(false);
    // A deadline already past makes the query give up without needing a slow one. It is set on the
    // connection, so it also binds the store made below and stays in force until it is lifted.
    sqlite.SetStepDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    std::vector<AuditRecord> none;
    EXPECT_FALSE(Store().List({}, none));
    EXPECT_TRUE(sqlite.WasInterrupted());
    sqlite.SetStepDeadline(std::nullopt);
    EXPECT_TRUE(Store().List({}, none));
    EXPECT_EQ(none.size(), 5u);
}
} // namespace
