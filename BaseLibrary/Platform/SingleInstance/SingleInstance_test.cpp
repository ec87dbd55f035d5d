/*
 * Checks that a named lock held by one process refuses a second process until the holding object
 * is destroyed, and that certain names are refused outright. Both tests point ZIR_RUNTIME_DIR at a
 * fresh temporary directory before acquiring, so the lock files land there, and unset it at the
 * end.
 */
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Acquire in a forked child, so that the lock is held by another process.
CSingleInstance::Result AcquireInChild(const char* name)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        CSingleInstance other;
        // The result travels back as the exit status. _exit skips the exit handlers and stdio
        // buffers the child inherited from the test process.
        _exit(static_cast<int>(other.Acquire(name)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<CSingleInstance::Result>(WEXITSTATUS(status));
}
} // namespace

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstLetsGo)
{
    ZirTest::TempDir dir;
    setenv("ZIR_RUNTIME_DIR", (dir.Path() / "run").c_str(), 1);
    {
        CSingleInstance first;
        ASSERT_EQ(first.Acquire("EchoTest"), CSingleInstance::Result::Acquired);
        EXPECT_EQ(first.GetPath(), (dir.Path() / "run" / "EchoTest.lock").string());
        EXPECT_EQ(AcquireInChild("EchoTest"), CSingleInstance::Result::AlreadyRunning);
        EXPECT_EQ(AcquireInChild("OtherServer"), CSingleInstance::Result::Acquired);
    }
    // The inner scope has destroyed first by now, so the name is free again.
    EXPECT_EQ(AcquireInChild("EchoTest"), CSingleInstance::Result::Acquired);
    unsetenv("ZIR_RUNTIME_DIR");
}

TEST(SingleInstance, NamesThatWouldLeaveTheDirectoryAreRefused)
{
    ZirTest::TempDir dir;
    setenv("ZIR_RUNTIME_DIR", dir.Path().c_str(), 1);
    for (const char* name : {"", "../x", "a/b", ".hidden"})
    {
        CSingleInstance lock;
        EXPECT_EQ(lock.Acquire(name), CSingleInstance::Result::Failed) << name;
    }
    CSingleInstance none;
    EXPECT_EQ(none.Acquire(nullptr), CSingleInstance::Result::Failed);
    unsetenv("ZIR_RUNTIME_DIR");
}
