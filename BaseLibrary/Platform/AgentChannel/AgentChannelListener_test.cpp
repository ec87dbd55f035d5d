/*
 * Tests the listener against a real CAgentChannel over a socket in a temporary directory, and the
 * status block's encoder and parser on plain bytes. Owner plays the agent's event loop on the test
 * thread, while the channel delivers commands on its own thread into Down. Nothing is accepted or
 * received on the agent's side unless PumpUntil runs.
 */
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannelListener.h"
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Drives a listener from the test thread and keeps what it reported.
struct Owner : CAgentChannelListener::IEvents
{
    struct Block
    {
        std::uint64_t connection;
        pid_t pid;
        std::string bytes;
    };
    std::vector<Block> blocks;
    std::vector<std::uint64_t> closed;

    void OnBlock(std::uint64_t connection, pid_t pid, const char* data, std::size_t length) override
    {
        // The bytes are copied because data points into the listener's receive buffer, which the
        // next block overwrites.
        blocks.push_back({connection, pid, std::string(data, length)});
    }
    void OnClosed(std::uint64_t connection, pid_t) override { closed.push_back(connection); }

    // Polls until pred holds (at most two seconds).
    template <class Pred>
    bool PumpUntil(CAgentChannelListener& listener, Pred pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::vector<pollfd> fds;
            listener.AddPollFds(fds);
            // The short timeout lets the loop look at pred and the deadline again even when no
            // descriptor has an event.
            if (poll(fds.data(), fds.size(), 20) > 0)
                listener.HandlePoll(fds, *this);
        }
        return true;
    }
};

// Written on the channel's thread and read by the test, so blocks is touched only with lock held.
struct Down
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> blocks;
};
} // namespace

TEST(AgentChannelListener, ServerReportsGoUpWithTheSystemsPeerPidAndCommandsComeDown)
{
    ZirTest::TempDir dir;
    CAgentChannelListener listener(dir.File("Bailiff.sock"));
    ASSERT_TRUE(listener.Open());
    struct stat info = {};
    ASSERT_EQ(lstat(listener.GetSocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "only this user may connect";

    Down down;
    Owner owner;
    {
        // The channel lives in an inner scope so that its destructor closes the connection while
        // the listener is still there to notice.
        CAgentChannel channel([&](const char* data, std::size_t length) {
            std::lock_guard<std::mutex> guard(down.lock);
            down.blocks.emplace_back(data, length);
            down.changed.notify_all();
        }, listener.GetSocketPath());
        // Succeeds before the listener has accepted anything: the system queues the connection and
        // its first packet until PumpUntil polls.
        ASSERT_TRUE(channel.Send("report", 6));
        ASSERT_TRUE(owner.PumpUntil(listener, [&] { return owner.blocks.size() == 1; }));
        EXPECT_EQ(owner.blocks[0].bytes, "report");
        EXPECT_EQ(owner.blocks[0].pid, getpid());

        ASSERT_TRUE(listener.Send(owner.blocks[0].connection, "notify hi", 9));
        std::unique_lock<std::mutex> guard(down.lock);
        // The predicate covers a block that arrived before the wait began, when the notification
        // has already passed.
        ASSERT_TRUE(down.changed.wait_for(guard, std::chrono::seconds(2), [&] { return !down.blocks.empty(); }));
        EXPECT_EQ(down.blocks[0], "notify hi");
    }
    // The server went away: the connection is reported closed and cannot be sent to any more.
    ASSERT_TRUE(owner.PumpUntil(listener, [&] { return owner.closed.size() == 1; }));
    EXPECT_EQ(owner.closed[0], owner.blocks[0].connection);
    EXPECT_FALSE(listener.Send(owner.blocks[0].connection, "x", 1));
    EXPECT_EQ(listener.GetConnectionCount(), 0u);
}

TEST(AgentChannelListener, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsNot)
{
    ZirTest::TempDir dir;
    {
        CAgentChannelListener first(dir.File("Bailiff.sock"));
        ASSERT_TRUE(first.Open());
        // Ends without removing its socket, as a killed agent would.
        ASSERT_EQ(link(first.GetSocketPath().c_str(), dir.File("kept.sock").c_str()), 0);
    }
    // The hard link kept the socket's file alive when the destructor of first removed the original
    // name. Renaming it back gives a socket file on which no process listens.
    ASSERT_EQ(rename(dir.File("kept.sock").c_str(), dir.File("Bailiff.sock").c_str()), 0);
    CAgentChannelListener second(dir.File("Bailiff.sock"));
    EXPECT_TRUE(second.Open());
    // Someone listens there: the socket stays theirs.
    CAgentChannelListener intruder(dir.File("Bailiff.sock"));
    // The probe in Open connects to second and so finds the path in use. As intruder never opened,
    // its destructor leaves the file alone.
    EXPECT_FALSE(intruder.Open());
    CAgentChannel channel(nullptr, dir.File("Bailiff.sock"));
    // Connects through the file that is still in place, which shows that the failed Open did not
    // remove it. No pumping is needed, since the packet just waits in the queue.
    EXPECT_TRUE(channel.Send("still reaches the first", 23));

    ZirTest::WriteFile(dir.File("plain"), "data");
    CAgentChannelListener third(dir.File("plain"));
    EXPECT_FALSE(third.Open());
    // The refused path must also keep its content, not merely make Open fail.
    EXPECT_EQ(ZirTest::ReadFile(dir.File("plain")), "data");
}

TEST(AgentStatusBlock, RoundTripAndMalformedBlocks)
{
    ZirAgentStatus::Status status{4242, 0x99, true, {{0x01010102, 17}, {0x02010102, 0}}};
    const std::string block = ZirAgentStatus::Build(status);
    ZirAgentStatus::Status parsed;
    ASSERT_TRUE(ZirAgentStatus::Parse(block.data(), block.size(), parsed));
    EXPECT_EQ(parsed, status);

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    std::string wrongLength = block;
    // Each broken copy changes one byte of a good block, the low byte of its field on a
    // little-endian machine. Here the declared length becomes 8 more than the bytes present.
    wrongLength[2] = static_cast<char>(block.size() + 8);
    std::string countTooBig = block;
    // The count goes from 2 to 3 while the block still holds two entries, so the length computed
    // from the count no longer matches.
    countTooBig[24] = 3;
    std::string wrongCommand = block;
    wrongCommand[1] = 0x30;
    std::string badKind = block;
    badKind[20] = 7;
    const Case cases[] = {{"shorter than the fixed part", block.substr(0, 27)},
                          {"length word differs", wrongLength},
                          {"count claims more entries than present", countTooBig},
                          {"the process report's command", wrongCommand},
                          {"unknown kind", badKind},
                          {"cut in an entry", block.substr(0, block.size() - 4)}};
    for (const Case& c : cases)
        EXPECT_FALSE(ZirAgentStatus::Parse(c.bytes.data(), c.bytes.size(), parsed)) << c.what;

    // More entries than a block may hold are left out rather than overflowing the count.
    ZirAgentStatus::Status many{1, 0, true, std::vector<ZirAgentStatus::UserCount>(100, {7, 1})};
    const std::string capped = ZirAgentStatus::Build(many);
    ASSERT_TRUE(ZirAgentStatus::Parse(capped.data(), capped.size(), parsed));
    EXPECT_EQ(parsed.userCounts.size(), ZirAgentStatus::MaxEntries);
}
