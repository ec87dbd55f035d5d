/*
 * Raises real signals in the test process and watches both the handler's calls and the actions
 * left in force. The handler runs on the CQuitSignal object's own thread, so results are kept in
 * atomics and polled for up to a second (500 x 2 ms).
 */
#include "BaseLibrary/Platform/QuitSignal/QuitSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

TEST(QuitSignal, FirstSignalCallsTheHandlerAndOnlyOneObjectInstalls)
{
    std::atomic<int> received{0};
    {
        CQuitSignal quit;
        ASSERT_TRUE(quit.Install([&](int signal) { received = signal; }));
        CQuitSignal second;
        // Refused because the first object holds the process-wide claim; destroying this one later
        // leaves the first one's signals alone.
        EXPECT_FALSE(second.Install([](int) {}));

        ASSERT_EQ(raise(SIGTERM), 0);
        for (int i = 0; i < 500 && received == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(received, SIGTERM);
        // A second signal of either kind now ends the process at once.
        for (int signal : {SIGINT, SIGTERM})
        {
            // Passing a null new action only queries the current one. SIGINT must be back to
            // default too, although only SIGTERM was raised.
            struct sigaction current = {};
            ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
            EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
        }
    }
    // After uninstalling, another object may take the signals.
    CQuitSignal again;
    EXPECT_TRUE(again.Install([](int) {}));
}

TEST(QuitSignal, HangUpCallsTheHandlerEachTimeAndStaysHandled)
{
    std::atomic<int> hangUps{0};
    std::atomic<int> others{0};
    CQuitSignal quit;
    ASSERT_TRUE(quit.Install([&](int signal) { (signal == SIGHUP ? hangUps : others)++; }));
    for (int i = 1; i <= 3; ++i)
    {
        // Waiting for each call before the next raise ties every signal to one count.
        ASSERT_EQ(raise(SIGHUP), 0);
        for (int wait = 0; wait < 500 && hangUps < i; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(hangUps, i);
    }
    EXPECT_EQ(others, 0);
    struct sigaction current = {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_DFL) << "a reload does not use up the orderly stop";
}
