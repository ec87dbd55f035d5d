// The audit trail as registrar's windows and command line read it: typed times, the filter they
// make, and the latest records a filter selects, on a real database file.

#include "Registrar/Core/AuditView.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ManageLibrary/Db/AuditTrail.h"
#include "TestSupport/TempCastellanDB.h"

namespace
{
using RegistrarAudit::FilterText;

constexpr std::int64_t Noon = 1766318400000;  // 2025-12-21T12:00:00Z

// Checks both ends of a named period against fixed UTC instants, then a local date against the C
// library's own calendar, then texts that must be refused.
TEST(RegistrarAuditTime, AnUntilTakesInTheWholeDayMinuteOrSecondItNames)
{
    struct Case
    {
        const char* text;
        bool end;
        std::int64_t ms;
    };
    // With end set, the last millisecond of the smallest unit given is expected: 12:00Z runs to
    // 12:00:59.999, which is Noon + 59999. An offset is subtracted to reach UTC, so 13:30+01:30 is
    // 12:00Z.
    const Case cases[] = {
        {"2025-12-21T12:00:00Z", false, Noon},
        {"2025-12-21T12:00:00Z", true, Noon + 999},
        {"2025-12-21T12:00Z", true, Noon + 59999},
        {"2025-12-21Z", false, Noon - 12 * 3600000},
        {"2025-12-21Z", true, Noon + 12 * 3600000 - 1},
        {"2025-12-21T13:30+01:30", false, Noon},
        {"2025-12-21 10:00:00-02:00", false, Noon},
    };
    for (const Case& c : cases)
    {
        std::int64_t ms = 0;
        ASSERT_TRUE(RegistrarAudit::ParseTime(c.text, ms, c.end)) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text << (c.end ? " (end)" : "");
    }
    // A local date: from its midnight to the last millisecond before the next one.
    std::tm midnight{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 11 are December 2025; tm_isdst of -1
    // leaves it to mktime to find out whether summer time applies.
    midnight.tm_year = 125, midnight.tm_mon = 11, midnight.tm_mday = 21, midnight.tm_isdst = -1;
    std::tm next = midnight;
    // The next midnight comes from the calendar and not from adding 24 hours, so the expectation
    // does not depend on the length of the day.
    next.tm_mday = 22;
    std::int64_t first = 0, last = 0;
    ASSERT_TRUE(RegistrarAudit::ParseTime("2025-12-21", first) && RegistrarAudit::ParseTime("2025-12-21", last, true));
    EXPECT_EQ(first, std::mktime(&midnight) * 1000LL);
    EXPECT_EQ(last, std::mktime(&next) * 1000LL - 1);

    // Among these are an empty text, a month 13, an hour 25, an hour without minutes, an
    // incomplete offset and a doubled Z.
    for (const char* bad : {"", "yesterday", "2025-13-01", "2025-12-21T25:00", "2025-12-21T12", "2025-12-21T12:00+1",
                            "2025-12-21T12:00:00ZZ", "21-12-2025"})
    {
        std::int64_t ms = 0;
        EXPECT_FALSE(RegistrarAudit::ParseTime(bad, ms)) << bad;
    }
}

// Builds a record without setting seq. The answer is 0 and therefore present, which lets the tests
// tell a zero answer from an absent one.
AuditRecord Make(const char* who, const char* kind, std::optional<std::int64_t> runID, std::int64_t timeMs,
                 const char* detail)
{
    AuditRecord record;
    record.timeMs = timeMs;
    record.operatorID = who;
    record.address = "10.0.0.5";
    record.kind = kind;
    record.runID = runID;
    record.answer = 0;
    record.detail = detail;
    return record;
}

class AuditViewFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Appended in order of time, so the sequence numbers 1 to 4 follow the times. The tests
        // below count on these four records and on their spacing around Noon.
        std::vector<AuditRecord> records = {
            Make("admin", AuditKinds::Login, std::nullopt, Noon - 3600000, "level MASTER"),
            Make("admin", AuditKinds::Command, 7, Noon, "start"),
            Make("registrar:ops", AuditKinds::Config, std::nullopt, Noon + 1000, "machine add 10.0.0.21 game-01"),
            Make("admin", AuditKinds::Command, 8, Noon + 86400000, "terminate"),
        };
        ASSERT_TRUE(CAuditStore(m_db.SQLite()).Append(records));
    }
    std::vector<std::string> Details() const
    {
        std::vector<std::string> details;
        for (const CAuditView::Row& row : m_view.Rows())
            details.push_back(row.detail);
        return details;
    }

    // Declared before m_view, which borrows its connection: members are built in this order and
    // destroyed in reverse, so the database outlives the view.
    ZirTest::TempCastellanDB m_db;
    CAuditView m_view{m_db.SQLite()};
};

TEST_F(AuditViewFile, FiltersSelectTheNewestFirstAndABadValueKeepsTheRows)
{
    struct Case
    {
        FilterText text;
        std::vector<std::string> details;
    };
    // The bounds include their own instant: since 12:00Z keeps the record at Noon. An until of
    // 12:00:00Z reaches Noon + 999, so the record at Noon + 1000 stays out. The operator ID with
    // quotes would match every row if it were read as SQL; no rows come back only when it is
    // compared as plain text.
    const Case cases[] = {
        {{}, {"terminate", "machine add 10.0.0.21 game-01", "start", "level MASTER"}},
        {{.since = "2025-12-21T12:00Z"}, {"terminate", "machine add 10.0.0.21 game-01", "start"}},
        {{.until = "2025-12-21T12:00:00Z"}, {"start", "level MASTER"}},
        {{.since = "2025-12-21Z", .until = "2025-12-21Z"}, {"machine add 10.0.0.21 game-01", "start", "level MASTER"}},
        {{.operatorID = "registrar:ops"}, {"machine add 10.0.0.21 game-01"}},
        {{.operatorID = "admin' OR '1'='1"}, {}},
        {{.runID = "8"}, {"terminate"}},
        {{.operatorID = "admin", .kind = "command"}, {"terminate", "start"}},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(m_view.Refresh(c.text), "");
        EXPECT_EQ(Details(), c.details) << (c.text.since ? *c.text.since : "") << " " << (c.text.operatorID ? *c.text.operatorID : "");
    }
    // The last case left two rows, so an empty filter brings all four back before the fields are
    // checked and the refused values are tried.
    ASSERT_EQ(m_view.Refresh({}), "");
    const CAuditView::Row& newest = m_view.Rows().front();
    EXPECT_EQ(newest.seq, 4);
    EXPECT_EQ(newest.runID, "8");
    EXPECT_EQ(newest.answer, "0");
    EXPECT_EQ(newest.time, RegistrarAudit::IsoTime(Noon + 86400000));
    EXPECT_EQ(m_view.Rows().back().runID, "");
    EXPECT_EQ(m_view.Summary(), "4 records");

    // Each text is one that MakeFilter refuses. 4294967296 is one more than 32 bits can hold, and
    // the message for an unknown kind must list the known ones in this order.
    const struct
    {
        FilterText text;
        const char* says;
    } bad[] = {
        {{.since = "yesterday"}, "'yesterday' is no time"},
        {{.until = "2025-12-21T12"}, "'2025-12-21T12' is no time"},
        {{.runID = "-3"}, "'-3' is not a RunID"},
        {{.runID = "4294967296"}, "is not a RunID"},
        {{.kind = "logins"}, "'logins' is no kind of record (login, login-failed, logout, rights, command, notice, "
                             "account, reload, config, start, stop, agent)"},
    };
    for (const auto& b : bad)
    {
        const std::string said = m_view.Refresh(b.text);
        EXPECT_NE(said.find(b.says), std::string::npos) << said;
        // Four rows still standing shows that the refused value left the earlier result alone.
        EXPECT_EQ(m_view.Rows().size(), 4u) << b.says;
    }
}

TEST_F(AuditViewFile, OnlyTheLatestRecordsAreShownAndTheSummarySaysSo)
{
    std::vector<AuditRecord> many;
    // These notices start two days after Noon, later than the fixture's records, and lie one
    // millisecond apart so that their order is definite.
    for (std::size_t i = 0; i < CAuditView::MaxShown; ++i)
        many.push_back(Make("admin", AuditKinds::Notice, std::nullopt, Noon + 2 * 86400000 + static_cast<std::int64_t>(i),
                            "notice"));
    ASSERT_TRUE(CAuditStore(m_db.SQLite()).Append(many));
    ASSERT_EQ(m_view.Refresh({}), "");
    ASSERT_EQ(m_view.Rows().size(), CAuditView::MaxShown);
    // The file now holds 1004 records. The latest 1000 have the numbers 1004 down to 5, so the
    // fixture's four are the ones left out.
    EXPECT_EQ(m_view.Rows().front().seq, 4 + static_cast<std::int64_t>(CAuditView::MaxShown));
    EXPECT_EQ(m_view.Rows().back().seq, 5);
    EXPECT_NE(m_view.Summary().find("the latest 1000"), std::string::npos) << m_view.Summary();
    // Exactly MaxShown that match: all of them, and no word of older ones.
    ASSERT_EQ(m_view.Refresh({.kind = "notice"}), "");
    // The view asks for 1001 records and gets 1000, so nothing was cut and the summary gives a
    // plain count.
    EXPECT_EQ(m_view.Rows().size(), CAuditView::MaxShown);
    EXPECT_EQ(m_view.Summary(), "1000 records");
}
} // namespace
