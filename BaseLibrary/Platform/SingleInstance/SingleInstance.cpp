/*
 * Takes an exclusive flock on a file named after the instance in the runtime directory. Acquire
 * checks the name, prepares the directory, opens the file and locks it without waiting; m_fd holds
 * the lock from then on, until the destructor closes it. The file itself stays behind, since the
 * lock and not the file's existence marks a running instance.
 */
#include "BaseLibrary/Platform/SingleInstance/SingleInstance.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Platform/RuntimeDir/RuntimeDir.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
bool IsSafeName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return false;
    // Refusing '/' keeps the lock file inside the runtime directory.
    for (const char* p = name; *p != '\0'; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}
} // namespace

CSingleInstance::~CSingleInstance()
{
    if (m_fd >= 0)
        close(m_fd);
}

CSingleInstance::Result CSingleInstance::Acquire(const char* name)
{
    // An object holds one lock at most; once it does, name is not looked at again.
    if (m_fd >= 0)
        return Result::Acquired;
    if (!IsSafeName(name))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Invalid instance name");
        return Result::Failed;
    }
    std::string dir;
    if (!ZirRuntime::PrepareRuntimeDir(dir))
        return Result::Failed;
    m_path = dir + "/" + name + ".lock";
    // O_CLOEXEC matters for the lock: a program started with an inherited descriptor would keep it
    // held after this process ended. O_NOFOLLOW refuses a link in the file's place.
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Lock file %s cannot be opened. ErrorCode:%d", m_path.c_str(), errno);
        return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved first, because close may change errno.
        const int error = errno;
        close(fd);
        // The lock is held elsewhere: an expected outcome, reported to the caller without a log
        // line.
        if (error == EWOULDBLOCK)
            return Result::AlreadyRunning;
        ZIR_LOG(DefaultLog, LOG_ERR, "Lock file %s cannot be locked. ErrorCode:%d", m_path.c_str(), error);
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}
