/*
 * Tests the status code at three levels. Tables of hand-made records go through
 * EvaluateProcessStatus one by one; a fixture with real group and bind files then checks the plan
 * that PlanStatusRefresh makes of several records; and a last test feeds successive refreshes to
 * CStatusLineMemory. Cell checks on the plan follow its rule that later paints win, so they look
 * at the last paint of a cell.
 */
#include "Steward/ViewLogic/StatusLineMemory.h"
#include "Steward/ViewLogic/StatusRefresh.h"
#include "Steward/ViewLogic/StatusRules.h"
#include "TestSupport/TestFarm.h"

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"

#include <gtest/gtest.h>

using namespace StewardView;
using StewardTest::AllLinks;
using StewardTest::Status;

namespace
{
// One record with the type it is judged as and the result expected of it.
struct RuleCase
{
    // Shown by SCOPED_TRACE when an expectation of this case fails.
    const char* name;
    std::uint8_t type;
    ServerManage::ProcessStatus status;
    StatusColour colour;
    const char* line; // null: no status line
    bool alert;
    bool groupNormal;
};

constexpr std::uint32_t All = AllLinks;
// Each of these clears one link bit, and the bit numbers must match the Link constants of the
// rules. Two combined with & lack both links, which is how the cases check which missing link is
// named first.
constexpr std::uint32_t NoAgent = All & ~(1u << 3);
constexpr std::uint32_t NoChat = All & ~(1u << 7);
constexpr std::uint32_t NoLogin = All & ~(1u << 0);
constexpr std::uint32_t NoUID = All & ~(1u << 4);
} // namespace

TEST(StatusRules, EachRuleGivesItsColourLineAndAlert)
{
    // The cases come in the order of the rules: not running, login permission, links, then times.
    // Where two rules could apply, the expected colour or line shows which goes first. The last
    // four pin the time limit from both sides, across a counter wrap and with the times reversed:
    // 100 - 0xFFFFFF00 is 356 and normal, 50 - 100 wraps to 4294967246 and is blocked.
    const RuleCase cases[] = {
        {"manage client gone", GAME_SERVER, Status(1, false, 0, 0, 0), StatusColour::ManageClientDowned,
         "Manage clinet downed", false, false},
        {"manage client gone, login", LOGIN_SERVER, Status(1, false, 0, 0, 0), StatusColour::ManageClientDowned,
         "Manage clinet downed", false, false},
        {"game downed", GAME_SERVER, Status(1, false, All), StatusColour::ServerDowned, "Server downed", true, false},
        {"downed with times only", DBAGENT_SERVER, Status(1, false, 0, 5, 0), StatusColour::ServerDowned,
         "Server downed", true, false},
        {"login downed alerts nobody", LOGIN_SERVER, Status(1, false, All), StatusColour::ServerDowned, nullptr, false,
         false},
        {"uid downed alerts nobody", UID_SERVER, Status(1, false, All), StatusColour::ServerDowned, nullptr, false,
         false},
        {"login without permission", LOGIN_SERVER, Status(1, true, NoLogin), StatusColour::NoPermission, nullptr,
         false, false},
        {"login normal", LOGIN_SERVER, Status(1, true, All), StatusColour::Normal, nullptr, false, false},
        {"login blocked, no line", LOGIN_SERVER, Status(1, true, All, 0, 30001), StatusColour::Blocked, nullptr, false,
         false},
        {"auth without agent", AUTH_SERVER, Status(1, true, NoAgent), StatusColour::Disconnected,
         "Disconnected with agentserver", true, false},
        {"chat without agent", CHAT_SERVER, Status(1, true, NoAgent), StatusColour::Disconnected,
         "Disconnected with agentserver", true, false},
        {"chat ignores chat bit", CHAT_SERVER, Status(1, true, NoChat), StatusColour::Normal, nullptr, false, true},
        {"game without agent", GAME_SERVER, Status(1, true, NoAgent & NoChat), StatusColour::Disconnected,
         "Disconnected with agentserver", true, false},
        {"game without chat", GAME_SERVER, Status(1, true, NoChat), StatusColour::Disconnected,
         "Disconnected with chatserver", true, false},
        {"dbagent without login", DBAGENT_SERVER, Status(1, true, NoLogin & NoUID), StatusColour::Disconnected,
         "Disconnected with loginserver", true, false},
        {"dbagent without uid", DBAGENT_SERVER, Status(1, true, NoUID), StatusColour::Disconnected,
         "Disconnected with UIDserver", true, false},
        {"uid has no link rule", UID_SERVER, Status(1, true, 0), StatusColour::Normal, nullptr, false, false},
        {"game at 30000 is normal", GAME_SERVER, Status(1, true, All, 1000, 31000), StatusColour::Normal, nullptr,
         false, true},
        {"game at 30001 is blocked", GAME_SERVER, Status(1, true, All, 1000, 31001), StatusColour::Blocked,
         "Server blocked", true, false},
        {"difference across the wrap", GAME_SERVER, Status(1, true, All, 0xFFFFFF00u, 100), StatusColour::Normal,
         nullptr, false, true},
        {"second behind first is blocked", GAME_SERVER, Status(1, true, All, 100, 50), StatusColour::Blocked,
         "Server blocked", true, false},
    };
    for (const RuleCase& c : cases)
    {
        // The loop shares its expectations among the cases, so without the name a failure would
        // not tell which case it was.
        SCOPED_TRACE(c.name);
        const CellStatus out = EvaluateProcessStatus(c.status, c.type);
        EXPECT_EQ(out.colour, c.colour);
        // Presence is compared apart from the text, so a line that should not exist fails as well
        // as a missing one.
        EXPECT_EQ(out.statusLine.has_value(), c.line != nullptr);
        // Both sides are checked because neither a null text nor an empty optional may be
        // dereferenced; a mismatch has already failed above.
        if (c.line && out.statusLine)
        {
            EXPECT_EQ(*out.statusLine, c.line);
        }
        EXPECT_EQ(out.alertGroup, c.alert);
        EXPECT_EQ(out.groupNormal, c.groupNormal);
    }
}

// Only an end nobody asked for alarms; the agent's detail tells. A record without detail (an
// agent that says nothing more) alarms as before.
TEST(StatusRules, AServerStoppedOnPurposeIsStoppedAndQuietAnEndNobodyAskedForAlarms)
{
    using namespace StewardTest;
    // The records with detail have no links, so at least one of their times must be nonzero;
    // otherwise the all-zero test would answer ManageClientDowned before the stop kind is looked
    // at. The login case shows that a requested stop gives a line even for a type outside the
    // groups, whose unasked end gives none.
    const struct
    {
        const char* name;
        std::uint8_t type;
        ServerManage::ProcessStatus status;
        StatusColour colour;
        const char* line;
        bool once;
        bool alert;
    } cases[] = {
        {"never started", GAME_SERVER, StewardTest::WithDetail(Status(1, false, 0), AgentStopped, NoExit),
         StatusColour::Stopped, "Server not started", true, false},
        {"shut down", GAME_SERVER, StewardTest::WithDetail(Status(1, false, 0), AgentStopped, 0),
         StatusColour::Stopped, "Server stopped", true, false},
        {"terminated", DBAGENT_SERVER, StewardTest::WithDetail(Status(1, false, 0), AgentStopped, 9),
         StatusColour::Stopped, "Server stopped", true, false},
        {"login shut down", LOGIN_SERVER, StewardTest::WithDetail(Status(1, false, 0), AgentStopped, 0),
         StatusColour::Stopped, "Server stopped", true, false},
        {"crashed, not restarted", GAME_SERVER,
         StewardTest::WithDetail(Status(1, false, 0), AgentStopped, 11, "killed by signal 11"),
         StatusColour::ServerDowned, "Server downed", false, true},
        {"crashed, restart pending", GAME_SERVER,
         StewardTest::WithDetail(Status(1, false, 0), AgentRestartPending, 256, "exit status 1"),
         StatusColour::ServerDowned, "Server downed", false, true},
        {"start failed", CHAT_SERVER,
         StewardTest::WithDetail(Status(1, false, 0), AgentStartFailed, NoExit, "run path not found: x"),
         StatusColour::ServerDowned, "Server downed", false, true},
        {"no detail flag, zero rest", GAME_SERVER, Status(1, false, All), StatusColour::ServerDowned, "Server downed",
         false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CellStatus out = EvaluateProcessStatus(c.status, c.type);
        EXPECT_EQ(out.colour, c.colour);
        // Every case here expects a line, so a missing one turns into "" and fails the comparison.
        EXPECT_EQ(out.statusLine.value_or(""), c.line);
        // The quiet line and the alert exclude each other in this table: a case has one or the
        // other.
        EXPECT_EQ(out.lineOnce, c.once);
        EXPECT_EQ(out.alertGroup, c.alert);
    }
}

// Samples the colour table rather than covering it. The extra parentheses around Rgb keep the
// preprocessor from splitting the macro arguments at the commas inside the braces.
TEST(StatusRules, LegendColoursAreTheConsoleOwn)
{
    EXPECT_EQ(ColourOf(StatusColour::Normal), (Rgb{192, 235, 255}));
    EXPECT_EQ(ColourOf(StatusColour::ManageClientDowned), (Rgb{255, 128, 192}));
    EXPECT_EQ(ColourOf(StatusColour::NoStatus), (Rgb{172, 172, 172}));
    EXPECT_STREQ(LegendText(StatusColour::ManageClientDowned), "Manage client downed");
}

namespace
{
// Gives each test its own group table, bind table and grid layout, read from files in a temporary
// directory. Members are destroyed in reverse order, so the directory object outlives those built
// from its files.
struct RefreshFixture : ::testing::Test
{
    ZirTest::TempDir dir;
    std::unique_ptr<CServerGroupTable> table;
    std::unique_ptr<CBindServerID> bind;
    std::unique_ptr<CGridLayout> layout;

    // The files have to be written before the objects that take their paths are built, and the
    // group table before the layout made from it.
    void SetUp() override
    {
        ZirTest::WriteFile(dir.File("groups.ini"), StewardTest::FarmIni());
        // Pairs of RunID and ServerID. After the type, Make takes group, channel and zone: RunID
        // 11 is a game server of group 1, channel 1, zone 2. The tests use these RunIDs in their
        // records, and one that is absent here, such as 99, counts as unbound.
        StewardTest::WriteBindFile(dir.File("bind.ini"),
                                   {{10, ServerID::Make(DBAGENT_SERVER, 2, 0, 0)},
                                    {11, ServerID::Make(GAME_SERVER, 1, 1, 2)},
                                    {12, ServerID::Make(LOGIN_SERVER, 0, 1, 0)},
                                    {13, ServerID::Make(AUTH_SERVER, 1, 0, 0)}});
        table = std::make_unique<CServerGroupTable>(dir.File("groups.ini").c_str());
        bind = std::make_unique<CBindServerID>(dir.File("bind.ini").c_str());
        layout = std::make_unique<CGridLayout>(*table);
    }
    // Walks the paints in order and keeps the last one for the cell, as applying the plan would
    // leave it. A cell without a paint stays at NoStatus, so asking for another colour fails for
    // it.
    static bool Painted(const RefreshPlan& plan, CellRef cell, StatusColour colour)
    {
        StatusColour last = StatusColour::NoStatus;
        for (const CellPaint& p : plan.paints)
            if (p.cell == cell)
                last = p.colour;
        return last == colour;
    }
};
} // namespace

// A group row turns Normal because of a record, not by default, so an empty list leaves even the
// selected group unpainted.
TEST_F(RefreshFixture, NoRecordsPaintsNothingAndSoundsNothing)
{
    const RefreshPlan plan = PlanStatusRefresh({}, *bind, *layout, 1);
    EXPECT_TRUE(plan.paints.empty());
    EXPECT_TRUE(plan.lines.empty());
    EXPECT_TRUE(plan.alertedGroups.empty());
}

TEST_F(RefreshFixture, DownedDBAgentOfAnotherGroupTurnsItsGroupRowRed)
{
    // Group 1 (row 0) is selected; group 2's DBAgent is down, group 1's game server runs.
    const RefreshPlan plan = PlanStatusRefresh(
        {Status(10, false, AllLinks), Status(11, true, AllLinks), Status(99, false, AllLinks)}, *bind, *layout, 1);
    // Group 2 is not selected, yet its alert and its row in the group grid still appear, since
    // neither depends on finding a cell for the server.
    EXPECT_EQ(plan.alertedGroups, std::vector<std::uint8_t>{2});
    EXPECT_TRUE(Painted(plan, {GridKind::Group, 1, 0}, StatusColour::ServerDowned));
    EXPECT_TRUE(Painted(plan, {GridKind::Group, 0, 0}, StatusColour::Normal));
    // The DBAgent cell shows group 1's server, so group 2's is not painted there.
    for (const CellPaint& p : plan.paints)
        EXPECT_NE(p.cell.grid, GridKind::DBAgent);
    // Zone 2 is the game grid's second row, channel 1 its second column.
    EXPECT_TRUE(Painted(plan, {GridKind::Game, 1, 1}, StatusColour::Normal));
    ASSERT_EQ(plan.lines.size(), 1u); // the unbound RunID 99 is skipped
    EXPECT_EQ(plan.lines[0].text, "Server downed");
    // The line carries the ServerID looked up from RunID 10, not the RunID itself.
    EXPECT_EQ(plan.lines[0].serverID, ServerID::Make(DBAGENT_SERVER, 2, 0, 0));
}

// RunID 11 runs and asks for a Normal group row, while 13 of the same group has no links and
// alerts it. The alert has to be the last paint of that row although both were planned.
TEST_F(RefreshFixture, AlertWinsOverNormalOfTheSameGroupAndLoginAlertsNobody)
{
    const RefreshPlan plan = PlanStatusRefresh(
        {Status(11, true, AllLinks), Status(13, true, 0), Status(12, true, 0)}, *bind, *layout, 1);
    EXPECT_EQ(plan.alertedGroups, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(Painted(plan, {GridKind::Group, 0, 0}, StatusColour::ServerDowned));
    EXPECT_TRUE(Painted(plan, {GridKind::Auth, 0, 0}, StatusColour::Disconnected));
    // RunID 12 is the login server of channel 1, hence column 1. Its zero links mean no
    // permission, which brings neither a line nor an alert, so the counts here come from the auth
    // server alone.
    EXPECT_TRUE(Painted(plan, {GridKind::Login, 0, 1}, StatusColour::NoPermission));
    ASSERT_EQ(plan.lines.size(), 1u);
    EXPECT_EQ(plan.lines[0].text, "Disconnected with agentserver");
}

// Checks the tooltip through the whole plan, from the encoded record to the game cell's paint.
TEST_F(RefreshFixture, AServersCellTooltipNamesItsStateAndTheFiguresItsAgentSampled)
{
    ServerManage::ProcessStatus sampled = Status(11, true, AllLinks);
    ServerManage::AgentStatusRest rest{};
    rest.processes = 3;
    // 125 per mille is shown as 12.5 %, and 245760 KiB divided by 1024 as 240.0 MiB.
    rest.cpuPermille = 125;
    rest.residentKiB = 245760;
    ServerManage::EncodeAgentStatusRest(rest, sampled);
    ServerManage::ProcessStatus noCpuYet = Status(11, true, AllLinks);
    // This marker is shown as "-" instead of a percentage. The memory figure stays from the first
    // encoding, as rest is reused.
    rest.cpuPermille = ServerManage::AgentStatusRest::NoCpuFigure;
    rest.processes = 1;
    ServerManage::EncodeAgentStatusRest(rest, noCpuYet);
    ServerManage::ProcessStatus unmarked = sampled;   // another agent's rest: not read
    // The figures are still in the record, but without this flag they must not be shown.
    unmarked.dwProcessFlags &= ~ServerManage::ProcessStatus::DetailFlag;
    struct Case
    {
        ServerManage::ProcessStatus status;
        const char* tooltip;
    };
    // The last case has the running flag clear, so the tooltip is the legend text alone, with its
    // trailing blank removed.
    const Case cases[] = {
        {unmarked, "Normal"},
        {sampled, "Normal\nCPU 12.5 %, 240.0 MiB, 3 processes"},
        {noCpuYet, "Normal\nCPU -, 240.0 MiB, 1 process"},
        {Status(11, true, AllLinks), "Normal"},       // an agent that samples nothing
        {Status(11, false, AllLinks), "Server downed"},
    };
    for (const Case& c : cases)
    {
        const RefreshPlan plan = PlanStatusRefresh({c.status}, *bind, *layout, 1);
        // The comparison below runs just when a game paint exists; without this flag a plan
        // lacking one would pass unnoticed.
        bool found = false;
        for (const CellPaint& p : plan.paints)
            if (p.cell.grid == GridKind::Game)
            {
                EXPECT_EQ(p.tooltip, c.tooltip);
                found = true;
            }
        EXPECT_TRUE(found) << c.tooltip;
    }
}

// Refresh after refresh, a stopped server's line comes once, a crashed one's every time, and a
// server that stops again after running is said again.
TEST(StatusLineMemory, QuietLinesComeOncePerStateAlarmsEveryTime)
{
    CStatusLineMemory memory;
    // Stands for one refresh. Filter changes its vector in place, so the lines come in by value
    // and the records below can be used again. The result joins ServerID and text, as in "2 Server
    // downed".
    auto refresh = [&memory](std::vector<StatusReportLine> lines) {
        memory.Filter(lines);
        std::vector<std::string> out;
        for (const StatusReportLine& line : lines)
            out.push_back(std::to_string(line.serverID) + " " + line.text);
        return out;
    };
    using V = std::vector<std::string>;
    // Both quiet lines belong to server 1 and the alarm to server 2, so the two kinds do not meet
    // under one key of the memory.
    const StatusReportLine notStarted{1, "Server not started", true};
    const StatusReportLine stopped{1, "Server stopped", true};
    const StatusReportLine crashed{2, "Server downed", false};
    EXPECT_EQ(refresh({notStarted, crashed}), (V{"1 Server not started", "2 Server downed"}));
    // The quiet line is unchanged and dropped; the alarm has once false and is never looked up.
    EXPECT_EQ(refresh({notStarted, crashed}), (V{"2 Server downed"}));
    // A refresh without a once-line for server 1 makes the memory forget it.
    EXPECT_EQ(refresh({}), V{}); // server 1 runs now
    EXPECT_EQ(refresh({stopped}), (V{"1 Server stopped"}));
    // Dropped now, but still remembered, so the next expectation depends on Clear and not on this
    // refresh.
    EXPECT_EQ(refresh({stopped}), V{});
    memory.Clear();
    // The same text as before comes through again because Clear emptied the memory.
    EXPECT_EQ(refresh({stopped}), (V{"1 Server stopped"}));
}
