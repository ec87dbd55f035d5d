// The example server run as a real process: headless start, echoing on its port, console
// commands on standard input, the local agent's report and commands, its ways to end, and the
// single-instance lock.

#include "TestSupport/FakeAgent.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/TempDir.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
const std::string EchoServerBinary = std::string(ZIR_BINARY_DIR) + "/bin/zir_echo_server";
// Must match the text ApplicationSpecificInit prints for the default address. The port digits
// follow it directly, which is what lets Start parse them.
const std::string ListeningText = "Echo server listening on 127.0.0.1:";

// Collects unwrapped packets.
class CCollectSink : public PacketWrap::IUnwrapSink
{
public:
    // One buffer serves all packets: the pointer is good only until the next call, so a packet has
    // to be delivered before another is allocated.
    char* AllocatePacket(std::size_t size, bool) override
    {
        m_current.assign(size, '\0');
        return m_current.data();
    }
    void DeliverPacket(char*, std::size_t length) override
    {
        // The delivered length may be smaller than the size asked for, so the buffer is trimmed
        // before it is stored. The pointer argument is ignored because it refers to this same
        // buffer.
        m_current.resize(length);
        packets.push_back(m_current);
    }
    // Nothing to release, as the string owns the memory.
    void FreePacket(char*) override {}
    std::vector<std::string> packets;

private:
    std::string m_current;
};

// The header starts as zeros and WrapCrypt completes the packet in place; an empty body gives a
// packet of HeaderSize bytes. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::string EncipheredPacket(std::uint8_t command, const std::string& body)
{
    std::string packet(PacketLimits::HeaderSize, '\0');
    packet += body;
    EXPECT_TRUE(PacketWrap::WrapCrypt(packet.data(), packet.size(), command, 0, 0));
    return packet;
}

// The directories are members, so they outlive the server processes, which are locals of the test
// bodies.
struct EchoServerFixture : ::testing::Test
{
    // Starts a server in its own working directory; runtimeDir is shared by servers that must
    // see each other's lock.
    bool Start(ZirTest::CServerProcess& process, const ZirTest::TempDir& work, const std::string& runtimeDir,
               unsigned short* port = nullptr)
    {
        // Port 0 lets the system choose, so tests running side by side do not compete for a port.
        if (!process.Start(EchoServerBinary, {"--headless", "--port", "0"}, work.Path(),
                           {"ZIR_RUNTIME_DIR=" + runtimeDir}))
            return false;
        std::size_t end = 0;
        if (!process.WaitForOutput(ListeningText, 10000, 0, &end))
            return false;
        if (port != nullptr)
        {
            // Output can arrive in pieces. Waiting for the line's end keeps a port such as 54321
            // from being read as 543.
            if (!process.WaitForOutput("\n", 2000, end))
                return false;
            *port = static_cast<unsigned short>(std::stoul(process.Output().substr(end)));
        }
        return true;
    }

    ZirTest::TempDir runtime;
    ZirTest::TempDir work;
};
} // namespace

TEST_F(EchoServerFixture, StartsHeadlessEchoesTakesConsoleCommandsAndEndsOnSigterm)
{
    ZirTest::CServerProcess server;
    unsigned short port = 0;
    ASSERT_TRUE(Start(server, work, runtime.Path().string(), &port)) << server.Output();
    ASSERT_NE(port, 0);

    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    // A short body, one of 3000 bytes and an empty one, which is the smallest packet
    // DispatchPacket accepts.
    const std::vector<std::pair<std::uint8_t, std::string>> sent = {
        {0x21, "first"}, {0x22, std::string(3000, 'b')}, {0x23, ""}};
    // All three go out as one run of bytes, so the server has to find the packet borders itself.
    std::string stream;
    for (const auto& [command, body] : sent)
        stream += EncipheredPacket(command, body);
    ASSERT_TRUE(client.SendAll(stream.data(), stream.size()));

    CCollectSink sink;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // TCP keeps no packet borders, so reading goes on until as many packets are unwrapped as were
    // sent, or five seconds have passed.
    while (sink.packets.size() < sent.size() && std::chrono::steady_clock::now() < deadline)
    {
        char buffer[8192];
        const int n = client.RecvSome(buffer, sizeof(buffer), 200);
        ASSERT_NE(n, 0) << "the server closed the connection";
        // A negative result means nothing was read this time; the deadline, not this call, ends
        // the wait.
        if (n < 0)
            continue;
        received.append(buffer, static_cast<std::size_t>(n));
        std::size_t consumed = 0;
        ASSERT_EQ(PacketWrap::UnwrapStream(received.data(), received.size(), consumed, sink),
                  PacketWrap::UnwrapError::None);
        // Only whole packets are removed. The start of an unfinished one stays at the front and is
        // completed by the next read.
        received.erase(0, consumed);
    }
    // The loop may also have ended on its deadline; stopping here keeps the indexing below within
    // the vector.
    ASSERT_EQ(sink.packets.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        const auto* header = reinterpret_cast<const PacketHeader*>(sink.packets[i].data());
        EXPECT_EQ(header->Cmd, sent[i].first);
        EXPECT_EQ(sink.packets[i].substr(PacketLimits::HeaderSize), sent[i].second);
    }

    // Console commands from standard input: made and echoed, or refused.
    ASSERT_TRUE(server.WriteLine("flush"));
    // The capital letter makes this an unknown command, since names are matched by case.
    ASSERT_TRUE(server.WriteLine("Flush"));
    ASSERT_TRUE(server.WaitForOutput("\nflush\n", 5000)) << server.Output();
    ASSERT_TRUE(server.WaitForOutput("Can't recognize command. Please reinput.\n", 5000));
    EXPECT_TRUE(ZirTest::WaitForLog(work.Path(), "Flush log.", 5000));
    ASSERT_TRUE(server.WriteLine("status"));
    // Either heading will do. The second wait begins only after the first has run out, so a
    // failure takes up to ten seconds.
    EXPECT_TRUE(server.WaitForOutput("information ====", 5000) || server.WaitForOutput("[ZIR Echo]", 5000));

    EXPECT_TRUE(server.Stop(SIGTERM, 10000));
    EXPECT_EQ(server.ExitCode(), 0);
    // Read after the process has ended, when its closing entries have been written.
    const std::string logs = ZirTest::ReadLogs(work.Path());
    EXPECT_NE(logs.find("/finish server"), std::string::npos);
    EXPECT_NE(logs.find("/finish process threads"), std::string::npos);
}

TEST_F(EchoServerFixture, EndOfInputKeepsItRunningAndExitEndsIt)
{
    ZirTest::CServerProcess server;
    unsigned short port = 0;
    ASSERT_TRUE(Start(server, work, runtime.Path().string(), &port));
    server.CloseInput();
    // Gives the server time to notice the end of its input; an immediate check could pass before
    // it had reacted.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.IsRunning());
    ZirTest::CLoopbackSocket client;
    EXPECT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_TRUE(server.Stop(SIGINT, 10000));

    // Uses the same runtime directory, so it can start only if the first server gave up the lock
    // when it ended.
    ZirTest::CServerProcess second;
    ZirTest::TempDir secondWork;
    ASSERT_TRUE(Start(second, secondWork, runtime.Path().string()));
    ASSERT_TRUE(second.WriteLine("exit"));
    EXPECT_TRUE(second.WaitExit(10000));
    EXPECT_EQ(second.ExitCode(), 0);
    // This entry is written by the CMD_EXIT case of CEchoMenuCommand, which shows that the typed
    // command took the menu's path.
    EXPECT_TRUE(ZirTest::WaitForLog(secondWork.Path(), "Terminate Echo Server System Tray.", 2000));
}

TEST_F(EchoServerFixture, SecondInstanceIsRefused)
{
    ZirTest::CServerProcess first;
    // Start returns after the listening line, which main reaches only with the lock held, so the
    // second process is sure to meet it.
    ASSERT_TRUE(Start(first, work, runtime.Path().string()));

    ZirTest::TempDir secondWork;
    ZirTest::CServerProcess second;
    // Started directly, because the fixture's Start would wait for a listening line that must not
    // appear here.
    ASSERT_TRUE(second.Start(EchoServerBinary, {"--headless"}, secondWork.Path(),
                             {"ZIR_RUNTIME_DIR=" + runtime.Path().string()}));
    ASSERT_TRUE(second.WaitExit(10000));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_EQ(second.Output().find(ListeningText), std::string::npos);
    EXPECT_NE(second.Output().find("another instance is running"), std::string::npos);
    EXPECT_NE(ZirTest::ReadLogs(secondWork.Path()).find("ZirEchoServer already server operating now"),
              std::string::npos);
    EXPECT_TRUE(first.IsRunning());
    EXPECT_TRUE(first.Stop(SIGTERM, 10000));
}

TEST_F(EchoServerFixture, ReportsToTheLocalAgentAndTakesItsCommands)
{
    // Created before the server, so that the socket is already there when the server starts.
    ZirTest::FakeAgent agent((runtime.Path() / "Bailiff.sock").string());
    ASSERT_TRUE(agent.IsListening());
    ZirTest::CServerProcess server;
    ASSERT_TRUE(Start(server, work, runtime.Path().string()));

    // The report of the start-up, as the agent receives it.
    ASSERT_TRUE(agent.WaitForBlocks(1, 5s));
    const std::string report = agent.Blocks().front();
    ASSERT_EQ(report.size(), 1064u);
    EXPECT_EQ(report.substr(0, 4), std::string("\xFF\x30\x28\x04", 4));
    std::uint32_t pid = 0;
    // Copied out rather than read through a cast pointer, since the bytes need not be aligned for
    // an integer.
    std::memcpy(&pid, report.data() + 12, 4);
    EXPECT_EQ(pid, static_cast<std::uint32_t>(server.Pid()));
    EXPECT_STREQ(report.data() + 284, "ZirEchoServer");
    EXPECT_NE(std::string(report.data() + 24).find("zir_echo_server"), std::string::npos);
    EXPECT_NE(std::string(report.data() + 544).find("zir_echo_server --headless --port 0"), std::string::npos);

    // A forwarded operator command (command byte 9, text at 32), percent signs and all.
    std::string block(32, '\0');
    block[0] = '\xFF';
    block[1] = 9;
    block += "flush %s%d";
    // The terminator is added by hand because the string's size, and so the block sent, would not
    // include it.
    block += '\0';
    ASSERT_EQ(agent.SendToAll(block), 1u);
    // Seeing %s%d unchanged shows that the text is printed as data and not used as a format. The
    // log entry awaited next shows that the first word alone selects the command.
    ASSERT_TRUE(server.WaitForOutput("\nflush %s%d\n", 5000)) << server.Output();
    EXPECT_TRUE(ZirTest::WaitForLog(work.Path(), "Flush log.", 5000));
    EXPECT_TRUE(server.Stop(SIGTERM, 10000));
}
