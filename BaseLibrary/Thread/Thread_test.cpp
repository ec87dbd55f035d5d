/*
 * Runs CThread with a body that polls an atomic flag until Stop sets it and then returns 7.
 * Without Stop the body would never end, so a test that starts the thread must stop it before
 * waiting without limit.
 */
#include "BaseLibrary/Thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
class CStoppableThread : public CThread
{
public:
    unsigned Run() override
    {
        while (!m_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 7;
    }
    void Stop() override { m_stop = true; }

private:
    std::atomic<bool> m_stop{false};
};

TEST(Thread, RunsUntilStoppedAndReportsExitCode)
{
    CStoppableThread thread;
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    // Nobody has called Stop yet, so the 20 ms run out and the wait reports false.
    EXPECT_FALSE(thread.WaitFor(20));
    thread.Stop();
    EXPECT_TRUE(thread.WaitFor(CThread::Infinite));
    EXPECT_TRUE(thread.HasEnded());
    EXPECT_EQ(thread.ExitCode(), 7u);
}

TEST(Thread, SeveralWaitersJoinOnce)
{
    CStoppableThread thread;
    ASSERT_TRUE(thread.Start());
    std::atomic<int> ended{0};
    std::thread first([&] { ended += thread.WaitFor(CThread::Infinite) ? 1 : 0; });
    // Whichever waiter comes second finds the thread no longer joinable and still returns true.
    std::thread second([&] { ended += thread.WaitFor(CThread::Infinite) ? 1 : 0; });
    thread.Stop();
    first.join();
    second.join();
    EXPECT_EQ(ended.load(), 2);
}

TEST(Thread, NeverStartedCountsAsEnded)
{
    CStoppableThread thread;
    EXPECT_TRUE(thread.WaitFor(0));
    EXPECT_FALSE(thread.IsStarted());
}
} // namespace
