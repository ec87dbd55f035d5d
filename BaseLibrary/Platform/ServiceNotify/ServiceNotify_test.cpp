/*
 * Plays the service manager with a socket in a temporary directory and compares the datagrams that
 * arrive, word for word. Two cases pass the socket path and interval directly; the last one sets
 * the environment variables that the default constructor reads. An empty result from a short
 * Receive stands for silence.
 */
#include "BaseLibrary/Platform/ServiceNotify/ServiceNotify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "TestSupport/NotifySocket.h"
#include "TestSupport/TempDir.h"

using namespace std::chrono_literals;

TEST(ServiceNotify, SpeaksTheDatagramProtocolAndRepeatsNoStatus)
{
    ZirTest::TempDir dir;
    ZirTest::CNotifySocket manager(dir.Path() / "notify");
    ASSERT_TRUE(manager.IsOpen());
    // A zero interval means no watchdog, which the Watchdog call below relies on.
    CServiceNotify notify(manager.Path(), 0us);
    ASSERT_TRUE(notify.IsActive());

    EXPECT_TRUE(notify.Ready("2 consoles\nconnected"));
    // The line break arrives as a blank; otherwise "connected" would be a line of its own.
    EXPECT_EQ(manager.Receive(1000), "READY=1\nSTATUS=2 consoles connected");
    EXPECT_TRUE(notify.Status("2 consoles connected"));   // the same as READY's: not sent again
    EXPECT_TRUE(notify.Status("3 consoles"));
    // The next datagram is already the new status, which shows that the repeated one was never
    // sent.
    EXPECT_EQ(manager.Receive(1000), "STATUS=3 consoles");
    EXPECT_FALSE(notify.Watchdog()) << "no watchdog was asked for";
    EXPECT_TRUE(notify.Stopping());
    EXPECT_EQ(manager.Receive(1000), "STOPPING=1");
    // Nothing is left over, so no call sent more than its one datagram.
    EXPECT_EQ(manager.Receive(50), "");
}

TEST(ServiceNotify, WatchdogIsSentAtMostFourTimesPerInterval)
{
    ZirTest::TempDir dir;
    ZirTest::CNotifySocket manager(dir.Path() / "notify");
    CServiceNotify notify(manager.Path(), 400ms);
    // Suppressed calls return true as well, so only the receiving side can tell how many were
    // sent.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(notify.Watchdog());
    EXPECT_EQ(manager.Receive(1000), "WATCHDOG=1");
    EXPECT_EQ(manager.Receive(50), "") << "calls within a quarter interval send nothing more";
    // A quarter of 400 ms is 100 ms, so after 120 ms the next call must send again.
    std::this_thread::sleep_for(120ms);
    EXPECT_TRUE(notify.Watchdog());
    EXPECT_EQ(manager.Receive(1000), "WATCHDOG=1");
}

TEST(ServiceNotify, EnvironmentDecidesAndChildrenDoNotInheritIt)
{
    ZirTest::TempDir dir;
    ZirTest::CNotifySocket manager(dir.Path() / "notify");
    struct Case
    {
        const char* watchdogPid;   // null: unset; "self": this process
        bool watched;
    };
    // An absent process id and our own both keep the watchdog; a different one switches it off but
    // leaves the socket active.
    for (const Case& c : {Case{nullptr, true}, Case{"self", true}, Case{"1", false}})
    {
        setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
        // In microseconds: 20000000 is the 20s expected below.
        setenv("WATCHDOG_USEC", "20000000", 1);
        if (c.watchdogPid == nullptr)
            unsetenv("WATCHDOG_PID");
        else
            setenv("WATCHDOG_PID", std::string(c.watchdogPid) == "self" ? std::to_string(getpid()).c_str() : c.watchdogPid, 1);
        // Hiding removes the variables, so each round sets them anew and the object after the loop
        // finds none.
        CServiceNotify notify(true);
        EXPECT_TRUE(notify.IsActive());
        EXPECT_EQ(notify.GetWatchdogInterval(), c.watched ? 20s : 0s) << (c.watchdogPid ? c.watchdogPid : "unset");
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    }
    // Without a manager nothing is sent and nothing fails loudly.
    CServiceNotify alone(false);
    EXPECT_FALSE(alone.IsActive());
    EXPECT_FALSE(alone.Ready());
    EXPECT_FALSE(alone.Watchdog());
    EXPECT_FALSE(alone.Stopping());
}
