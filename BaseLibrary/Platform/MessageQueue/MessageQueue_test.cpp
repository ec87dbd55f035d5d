/*
 * Checks the queue's promises on order, ownership and threads. Single-threaded cases post first
 * and then take, so no Get ever has to wait; the threaded case takes messages while four posters
 * are still running. Ownership is checked by posting heap integers whose clean-up deletes them and
 * counts itself in g_cleanUps.
 */
#include "BaseLibrary/Platform/MessageQueue/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> g_cleanUps{0};
// Matches ZirMessage::CleanUp; lParam must hold a pointer from new int, which is deleted here, so
// a second run for one message would be a double delete.
void CountCleanUp(std::uint32_t, std::uintptr_t, std::intptr_t lParam)
{
    ++g_cleanUps;
    delete reinterpret_cast<int*>(lParam);
}
} // namespace

TEST(MessageQueue, MessagesComeInPostingOrderUpToTheQuitMessage)
{
    CMessageQueue queue;
    ASSERT_TRUE(queue.Post(WM_USER + 1, 10, 20));
    ASSERT_TRUE(queue.Post(WM_COMMAND, 105, 0));
    queue.PostQuit(7);
    // Posted behind the quit message: the queue still accepts it, and it stays waiting after Get
    // has returned false.
    ASSERT_TRUE(queue.Post(WM_USER + 2, 0, 0));

    ZirMessage m;
    ASSERT_TRUE(queue.Get(m));
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(m.wParam, 10u);
    EXPECT_EQ(m.lParam, 20);
    ASSERT_TRUE(queue.Get(m));
    EXPECT_EQ(m.message, WM_COMMAND);
    EXPECT_FALSE(queue.Get(m));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    ASSERT_TRUE(queue.Peek(m));
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_FALSE(queue.Peek(m));
}

TEST(MessageQueue, CleanUpRunsOnceWhetherHandledOrDropped)
{
    // The counter is shared by the whole test program, so it starts from zero here.
    g_cleanUps = 0;
    {
        CMessageQueue queue;
        ASSERT_TRUE(queue.Post(WM_USER, 0, reinterpret_cast<std::intptr_t>(new int(1)), CountCleanUp));
        ASSERT_TRUE(queue.Post(WM_USER, 0, reinterpret_cast<std::intptr_t>(new int(2)), CountCleanUp));
        ASSERT_TRUE(queue.Post(WM_USER, 0, reinterpret_cast<std::intptr_t>(new int(3)), CountCleanUp));
        // Only PostQuit posts the quit message; a refused post still cleans up.
        EXPECT_FALSE(queue.Post(WM_QUIT, 0, reinterpret_cast<std::intptr_t>(new int(4)), CountCleanUp));
        EXPECT_EQ(g_cleanUps, 1);

        ZirMessage m;
        ASSERT_TRUE(queue.Get(m));
        // Read before Done, because the clean-up deletes the integer.
        EXPECT_EQ(*reinterpret_cast<int*>(m.lParam), 1);
        CMessageQueue::Done(m);
        CMessageQueue::Done(m);   // a second call does nothing
        EXPECT_EQ(g_cleanUps, 2);
        queue.DropAll();
        // Two so far, from the refused post and the handled message; DropAll adds those for
        // integers 2 and 3.
        EXPECT_EQ(g_cleanUps, 4);
        ASSERT_TRUE(queue.Post(WM_USER, 0, reinterpret_cast<std::intptr_t>(new int(5)), CountCleanUp));
    }
    EXPECT_EQ(g_cleanUps, 5);   // the destructor dropped the last one
}

TEST(MessageQueue, PostsFromManyThreadsAllArriveAndWakeTheFrontEnd)
{
    CMessageQueue queue;
    std::atomic<int> wakeups{0};
    queue.SetWakeup([&] { ++wakeups; });
    std::vector<std::thread> posters;
    // Each poster sends its own index as wParam and the running number 0 to 99 as lParam, so the
    // receiver can check the order per poster.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(queue.Post(WM_USER, static_cast<std::uintptr_t>(t), i));
        });
    // The next number expected from each poster; messages of different posters may interleave
    // freely.
    std::vector<int> next(4, 0);
    for (int received = 0; received < 400; ++received)
    {
        ZirMessage m;
        ASSERT_TRUE(queue.Get(m));
        // Each poster's messages keep their order.
        EXPECT_EQ(m.lParam, next[m.wParam]++);
    }
    for (std::thread& t : posters)
        t.join();
    // One wakeup per post, 4 x 100, even when several messages were already waiting.
    EXPECT_EQ(wakeups, 400);
}

TEST(MessageQueue, RegisteredNamesGetStableNumbersFrom0xC000)
{
    const std::uint32_t a = CMessageQueue::RegisterMessage("MessageQueueTest A");
    const std::uint32_t b = CMessageQueue::RegisterMessage("MessageQueueTest B");
    // Only a lower bound, since the exact number depends on how many names the process registered
    // before.
    EXPECT_GE(a, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(CMessageQueue::RegisterMessage("MessageQueueTest A"), a);
    EXPECT_EQ(CMessageQueue::RegisterMessage(""), 0u);
    EXPECT_EQ(CMessageQueue::RegisterMessage(nullptr), 0u);
}
