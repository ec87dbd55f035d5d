// Which command an answer belongs to, which report ends a watch, and when a watch is overdue.

#include "Steward/Core/ServerCommandWatch.h"

#include <gtest/gtest.h>

using namespace ServerManage;
using std::chrono::milliseconds;

namespace
{
ProcessStatus State(std::uint32_t runID, bool running)
{
    ProcessStatus s{};
    s.dwRunID = runID;
    s.dwProcessFlags = running ? ProcessStatus::RunningFlag : 0;
    return s;
}

TEST(ServerCommandWatch, AnswersGoToTheOldestOfTheirCommandAndOnlyTheAskedForChangeEndsAWatch)
{
    CServerCommandWatch watch;
    const auto t0 = CServerCommandWatch::Clock::now();
    watch.Sent(CMD_RUN_PROCESS, 1, "start 1", true, t0);
    watch.Sent(CMD_SERVER_COMMAND, 5, "notice 5", false, t0);   // a notice: answer only
    watch.Sent(CMD_RUN_PROCESS, 2, "start 2", true, t0);
    watch.Sent(CMD_QUIT_PROCESS, 3, "shutdown 3", true, t0);
    watch.Sent(CMD_SERVER_COMMAND, 4, "text 4", true, t0);

    // In the order sent, per command; a refused one is no longer watched.
    EXPECT_EQ(watch.Answered(CMD_RUN_PROCESS, ERROR_NONE)->m_label, "start 1");
    EXPECT_EQ(watch.Answered(CMD_SERVER_COMMAND, ERROR_NONE)->m_label, "notice 5");
    EXPECT_EQ(watch.Answered(CMD_RUN_PROCESS, ERROR_NO_AGENT)->m_label, "start 2");
    EXPECT_EQ(watch.Answered(CMD_QUIT_PROCESS, ERROR_NONE)->m_label, "shutdown 3");
    EXPECT_EQ(watch.Answered(CMD_SERVER_COMMAND, ERROR_NONE)->m_label, "text 4");
    EXPECT_FALSE(watch.Answered(CMD_KILL_PROCESS, ERROR_NONE)) << "an answer to nothing sent";

    // A start wants the server running, a shutdown stopped, a text command any report.
    watch.Reported(State(1, false));
    watch.Reported(State(3, true));
    watch.Reported(State(4, false));
    EXPECT_TRUE(watch.TakeOverdue(t0 + milliseconds(14999)).empty());
    const auto overdue = watch.TakeOverdue(t0 + CServerCommandWatch::DefaultNoChangeBound);
    ASSERT_EQ(overdue.size(), 2u);
    EXPECT_EQ(overdue[0].m_label, "start 1");
    EXPECT_EQ(overdue[1].m_label, "shutdown 3");
    EXPECT_TRUE(watch.TakeOverdue(t0 + milliseconds(60000)).empty()) << "each is said once";
    EXPECT_EQ(watch.GetCount(), 0u);

    // Seen through in time: nothing overdue, nothing kept.
    watch.Sent(CMD_KILL_PROCESS, 6, "terminate 6", true, t0);
    watch.Reported(State(6, false));
    EXPECT_EQ(watch.GetCount(), 1u) << "kept until its answer";
    (void)watch.Answered(CMD_KILL_PROCESS, ERROR_NONE);
    EXPECT_TRUE(watch.TakeOverdue(t0 + milliseconds(60000)).empty());
    EXPECT_EQ(watch.GetCount(), 0u);
}
} // namespace
