/*
 * Tests the audit filter form and the table cells made from a record. The first test reads a full
 * form, an unfiltered one and then forms with one fault each, comparing the error line too. The
 * second fills a record and then removes its optional values. Expected times come from
 * AuditTime::Parse, so they hold in the time zone of the machine that runs the tests.
 */
#include "Steward/ViewLogic/AuditView.h"

#include <gtest/gtest.h>

namespace
{
using namespace StewardView;

TEST(AuditView, TheFilterFormBecomesAQueryOrSaysWhichFieldIsWrong)
{
    CAuditFilterForm form;
    // The blanks around the date must be trimmed before it is parsed.
    form.since = " 2026-12-01 ";
    form.until = "2026-12-01 10:30";
    form.operatorID = "boss";
    form.runID = "42";
    form.kind = "command";
    form.limit = 50;
    AuditFilter filter;
    std::string error;
    ASSERT_TRUE(ReadAuditFilter(form, filter, error)) << error;
    std::int64_t since = 0, until = 0;
    ASSERT_TRUE(AuditTime::Parse("2026-12-01", since));
    ASSERT_TRUE(AuditTime::Parse("2026-12-01T10:30", until, true));
    EXPECT_EQ(filter.sinceMs, since);
    EXPECT_EQ(filter.untilMs, until);
    // Until takes in the whole minute: 10:30 becomes 10:30:59.999, which is 59999 ms past the full
    // minute.
    EXPECT_EQ(until % 60000, 59999);
    EXPECT_EQ(filter.operatorID, "boss");
    EXPECT_EQ(filter.runID, 42);
    EXPECT_EQ(filter.kind, "command");
    EXPECT_EQ(filter.limit, 50u);

    CAuditFilterForm any;
    any.kind = "any";
    ASSERT_TRUE(ReadAuditFilter(any, filter, error));
    // Each of these is an optional, so this checks that "any" and empty fields leave no condition
    // set.
    EXPECT_FALSE(filter.sinceMs || filter.untilMs || filter.operatorID || filter.runID || filter.kind);

    const struct
    {
        std::string CAuditFilterForm::*field;
        std::string value;
        const char* says;
    } cases[] = {
        {&CAuditFilterForm::since, "yesterday", "Since: 'yesterday' is no time"},
        {&CAuditFilterForm::until, "2026-13-01", "Until: '2026-13-01' is no time"},
        {&CAuditFilterForm::operatorID, std::string(64, 'a'), "Operator: at most 63 characters"},
        {&CAuditFilterForm::runID, "-1", "RunID: '-1' is not a RunID"},
        {&CAuditFilterForm::runID, "4294967296", "RunID: '4294967296' is not a RunID"},
        {&CAuditFilterForm::runID, "12abc", "RunID: '12abc' is not a RunID"},
        {&CAuditFilterForm::kind, "everything", "Kind: 'everything' is no kind of record"},
    };
    for (const auto& c : cases)
    {
        CAuditFilterForm bad;
        // The other fields keep their defaults, which pass, so the error can only come from the
        // field under test.
        bad.*c.field = c.value;
        EXPECT_FALSE(ReadAuditFilter(bad, filter, error)) << c.says;
        // rfind from position 0 finds the text only at the very start, so this compares the
        // beginning of the line and leaves the advice after it free to change.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    }
    CAuditFilterForm backwards;
    backwards.since = "2026-12-02";
    backwards.until = "2026-12-01";
    EXPECT_FALSE(ReadAuditFilter(backwards, filter, error));
    EXPECT_EQ(error, "Since is after Until");
    // The nearest values outside the accepted range of 1 to 1000.
    for (int limit : {0, 1001})
    {
        CAuditFilterForm bad;
        bad.limit = limit;
        EXPECT_FALSE(ReadAuditFilter(bad, filter, error)) << limit;
        EXPECT_EQ(error, "Records: from 1 to 1000");
    }
}

TEST(AuditView, ARecordShowsItsCellsWithLocalTimeAndBlanksForWhatItLacks)
{
    AuditRecord record;
    ASSERT_TRUE(AuditTime::Parse("2026-12-21 19:35:14", record.timeMs));
    // The added 123 ms must not show in the time cell, which stops at the second.
    record.timeMs += 123;
    record.operatorID = "boss";
    record.address = "127.0.0.1";
    record.kind = "command";
    record.runID = 7;
    record.answer = 0;
    record.detail = "start on farm-01 (ZIRGAMESERVER)";
    const auto cells = AuditRowTexts(record);
    EXPECT_EQ(cells, (std::array<std::string, AuditColumnCount>{"2026-12-21 19:35:14", "boss", "127.0.0.1", "command",
                                                                "7", "0", "start on farm-01 (ZIRGAMESERVER)"}));
    // Cells 4 and 5 are RunID and Answer; the answer of 0 above had to show as "0", and only the
    // removed one is blank.
    record.runID.reset();
    record.answer.reset();
    EXPECT_EQ(AuditRowTexts(record)[4], "");
    EXPECT_EQ(AuditRowTexts(record)[5], "");
    EXPECT_STREQ(AuditColumnTitles()[0], "Time");
}
} // namespace
