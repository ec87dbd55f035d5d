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
        EXPECT_FALSE(second.Install([](int) {}));

        ASSERT_EQ(raise(SIGTERM), 0);
        for (int i = 0; i < 500 && received == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(received, SIGTERM);
        // A second signal of either kind now ends the process at once.
        for (int signal : {SIGINT, SIGTERM})
        {
            struct sigaction current = {};
            ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
            EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
        }
    }
    // After uninstalling, another object may take the signals.
    CQuitSignal again;
    EXPECT_TRUE(again.Install([](int) {}));
}
