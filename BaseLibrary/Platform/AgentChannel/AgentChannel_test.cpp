/*
 * Tests the server's end of the channel: sending with no agent, traffic both ways, reconnecting,
 * refused blocks, an agent that never accepts and a peer of another user. FakeAgent plays the
 * agent where it should behave; the last two tests build their own raw sockets to misbehave in a
 * set way. Received gathers what the channel's thread delivers and lets the test wait for it.
 */
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"

#include "TestSupport/FakeAgent.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// Collects what the channel's thread receives.
struct Received
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> blocks;

    // The returned function keeps a pointer to this object, so a Received must outlive its
    // channel. The tests declare it first, which makes it the last to be destroyed.
    CAgentChannel::Receiver Receiver()
    {
        return [this](const char* data, std::size_t length) {
            std::lock_guard<std::mutex> guard(lock);
            blocks.emplace_back(data, length);
            changed.notify_all();
        };
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Counts blocks instead of notifications, so blocks that came before the call are included
        // and several arriving together are enough.
        return changed.wait_for(guard, 5s, [&] { return blocks.size() >= count; });
    }
};
} // namespace

TEST(AgentChannel, NoAgentIsNotAnError)
{
    ZirTest::TempDir dir;
    Received received;
    CAgentChannel channel(received.Receiver(), dir.File("Bailiff.sock"));
    EXPECT_FALSE(channel.Send("report", 6));
    EXPECT_FALSE(channel.IsConnected());
    // A failed attempt must leave the channel usable: the second send fails in the same quiet way.
    EXPECT_FALSE(channel.Send("report", 6));
}

TEST(AgentChannel, BlocksTravelBothWaysAndTheChannelReconnectsAfterTheAgentLeft)
{
    ZirTest::TempDir dir;
    ZirTest::FakeAgent agent(dir.File("Bailiff.sock"));
    ASSERT_TRUE(agent.IsListening());
    Received received;
    CAgentChannel channel(received.Receiver(), agent.Path());

    // The explicit length keeps the zero in the middle, where a plain C string would end. The 26
    // bytes are 4 leading ones, 13 of text, the zero, 7 more of text and the literal's own
    // terminator.
    const std::string report("\xFF\x30\x28\x04 with a zero \0 inside", 26);
    ASSERT_TRUE(channel.Send(report.data(), report.size()));
    ASSERT_TRUE(agent.WaitForBlocks(1, 5s));
    EXPECT_EQ(agent.Blocks()[0], report);

    ASSERT_EQ(agent.SendToAll("down one"), 1u);
    ASSERT_EQ(agent.SendToAll("down two"), 1u);
    ASSERT_TRUE(received.WaitFor(2));
    // Two sends must arrive as two blocks in the order sent; a byte stream could have joined them.
    EXPECT_EQ(received.blocks, (std::vector<std::string>{"down one", "down two"}));

    // The agent drops the connection: the channel notices, and the next send connects again.
    agent.DropConnections();
    // The close is noticed on the channel's own thread, some time after DropConnections, so the
    // test has to wait for it within a limit.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (channel.IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(channel.IsConnected());
    ASSERT_TRUE(channel.Send("again", 5));
    ASSERT_TRUE(agent.WaitForBlocks(2, 5s));
    EXPECT_EQ(agent.Blocks()[1], "again");
    // Two accepted connections in all: the first one and a single reconnect.
    EXPECT_EQ(agent.AcceptedCount(), 2u);
}

TEST(AgentChannel, OversizedOrEmptyBlocksAreNotSent)
{
    ZirTest::TempDir dir;
    // With an agent listening, a false from Send comes from the block itself and not from a
    // missing peer.
    ZirTest::FakeAgent agent(dir.File("Bailiff.sock"));
    Received received;
    CAgentChannel channel(received.Receiver(), agent.Path());
    // One byte over the limit, 65537 in all.
    std::string big(CAgentChannel::MaxBlock + 1, 'x');
    EXPECT_FALSE(channel.Send(big.data(), big.size()));
    EXPECT_FALSE(channel.Send("", 0));
    EXPECT_FALSE(channel.Send(nullptr, 3));
}

// An agent that listens but never accepts must not hold up the sender.
TEST(AgentChannel, AgentThatStoppedAcceptingDoesNotBlockTheSender)
{
    ZirTest::TempDir dir;
    const std::string path = dir.File("Bailiff.sock");
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Fill the backlog with connections nobody accepts.
    std::vector<int> waiting;
    // Eight is only an upper limit. The sockets are non-blocking, so once the queue is full
    // connect fails at once and the loop stops; those that got in stay open to keep the queue full
    // during the send.
    for (int i = 0; i < 8; ++i)
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    Received received;
    CAgentChannel channel(received.Receiver(), path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.Send("report", 6));
    // The result alone would not show a wait, so the time is checked as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (int fd : waiting)
        close(fd);
    close(listener);
}

// A socket served by a process of another user must not be taken for the agent.
TEST(AgentChannel, AgentOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    ZirTest::TempDir dir;
    // The child gives up root before it creates its socket, so the directory has to be writable
    // for other users.
    chmod(dir.Path().c_str(), 0777);
    const std::string path = dir.File("Bailiff.sock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only plain system calls here: the parent has threads.
        close(ready[0]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The exit codes 2, 3 and 4 tell which setup step failed; 1 means that a block
        // arrived.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
            _exit(3);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(4);
        // Serve for a bounded time: count the blocks that reach us.
        int got = 0;
        pollfd p = {fd, POLLIN, 0};
        // Both waits are bounded so that the child ends, and waitpid below returns, even if the
        // parent never connects or sends nothing.
        if (poll(&p, 1, 3000) > 0)
        {
            int conn = accept(fd, nullptr, nullptr);
            pollfd q = {conn, POLLIN, 0};
            char buffer[64];
            while (poll(&q, 1, 500) > 0 && recv(conn, buffer, sizeof(buffer), 0) > 0)
                ++got;
        }
        _exit(got == 0 ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking for good.
    close(ready[1]);
    char c = 0;
    // Waits until the child listens. Otherwise Send could fail merely because no socket exists
    // yet, and the test would pass without any peer check.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    Received received;
    CAgentChannel channel(received.Receiver(), path);
    EXPECT_FALSE(channel.Send("secret report", 13));
    EXPECT_FALSE(channel.IsConnected());

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The false from Send is not proof enough; the child's own count shows that no bytes got out
    // before the refusal.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer received a block";
}
