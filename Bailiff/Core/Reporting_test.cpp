// What the agent reports to castellan, on its settable clock: every run info's status every 3 s,
// a server's user counts when they change, and all of them again only at the slower refresh.

#include "TestSupport/InProcessAgent.h"

#include <gtest/gtest.h>

namespace
{
using namespace BailiffTest;
using namespace ServerManage;

// A server that sends its agent a status block every 50 ms: connection flags 0x88 and two user
// counts, the first read from the file named by its first argument.
constexpr const char* CountingServer = R"(import os, socket, struct, sys, time
channel = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
channel.connect(os.path.join(os.environ["ZIR_RUNTIME_DIR"], "Bailiff.sock"))
while True:
    with open(sys.argv[1]) as f:
        users = int(f.read().strip() or "0")
    entries = [(0x01010102, users), (0x01020102, 7)]
    body = struct.pack("<IIII", os.getpid(), 0x88, 1, len(entries))
    body += b"".join(struct.pack("<II", server, count) for server, count in entries)
    channel.send(bytes([0xFF, 0x31]) + struct.pack("<H", 12 + len(body)) + bytes(8) + body)
    time.sleep(0.05)
)";

// The first user count of a CMD_PROCESS_INFO.
std::uint32_t FirstCount(const CStandInCastellan::CReceived& packet)
{
    UserCountEntry entry{};
    std::memcpy(&entry, packet.Manage().Data() + sizeof(ProcessInfoData), sizeof(entry));
    return entry.dwUserCount;
}

const CStandInCastellan::CReceived& LastInfo(CInProcessAgent& agent)
{
    const auto& all = agent.Castellan().Received();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->Cmd() == CMD_PROCESS_INFO)
            return *it;
    return all.front();
}

TEST(Reporting, UserCountsGoWhenTheyChangeAndAllAgainAtTheSlowerRefresh)
{
    const std::string script = Script("counting_server.py", CountingServer);
    const std::string users = (std::filesystem::current_path() / "users.txt").string();
    ZirTest::WriteFile(users, "5");
    CInProcessAgent agent({"UserCountRefreshMs=30000"});
    ASSERT_EQ(agent.Open(), "");
    ASSERT_TRUE(agent.Give({MakeRunInfo(1, "/usr/bin/python3", script + " " + users)}));
    ASSERT_TRUE(agent.Command(CMD_RUN_PROCESS, 1));
    CStandInCastellan& castellan = agent.Castellan();
    ASSERT_TRUE(agent.RunUntil([&] { return castellan.ReceivedCount(CMD_PROCESS_INFO) == 1; }));
    EXPECT_EQ(LastInfo(agent).Manage().dwRunID, 1u);
    EXPECT_EQ(FirstCount(LastInfo(agent)), 5u);

    // Nine status rounds of 3 s with the same counts: statuses every round, no counts. Each
    // round waits for the server's next block (its silence ends), which brings the counts again.
    const auto nextBlock = [&] { return agent.RunUntil([&] { return agent.Rest(1).silenceSeconds == 0; }); };
    const std::size_t statuses = castellan.ReceivedCount(CMD_PROCESS_STATUS);
    for (int round = 0; round < 9; ++round)
    {
        agent.Clock().Advance(3000);
        ASSERT_TRUE(nextBlock());
    }
    EXPECT_GE(castellan.ReceivedCount(CMD_PROCESS_STATUS), statuses + 9);
    EXPECT_EQ(castellan.ReceivedCount(CMD_PROCESS_INFO), 1u) << "unchanged counts are not sent again";

    // A change goes at once, without waiting for a round.
    ZirTest::WriteFile(users, "6");
    ASSERT_TRUE(agent.RunUntil([&] { return castellan.ReceivedCount(CMD_PROCESS_INFO) == 2; }));
    EXPECT_EQ(FirstCount(LastInfo(agent)), 6u);
    agent.Clock().Advance(1000);   // no round yet
    ASSERT_TRUE(nextBlock());
    EXPECT_EQ(castellan.ReceivedCount(CMD_PROCESS_INFO), 2u);

    // 30 s after the start (the round after it): every server's counts again, unchanged as they are.
    agent.Clock().Advance(3000);
    ASSERT_TRUE(agent.RunUntil([&] { return castellan.ReceivedCount(CMD_PROCESS_INFO) == 3; }));
    EXPECT_EQ(FirstCount(LastInfo(agent)), 6u);
    agent.Clock().Advance(3000);
    ASSERT_TRUE(nextBlock());
    EXPECT_EQ(castellan.ReceivedCount(CMD_PROCESS_INFO), 3u);

    ASSERT_TRUE(agent.Command(CMD_KILL_PROCESS, 1));
    ASSERT_TRUE(agent.RunUntil([&] { return agent.StateIs(1, CBailiff::RunState::Stopped); }));
}
} // namespace
