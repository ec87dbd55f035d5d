/*
 * Sends short state messages to the service manager over a Unix datagram socket. The constructors
 * settle the address and the watchdog interval; Ready, Status, Watchdog and Stopping then build
 * their text and pass it to Send. Without a socket m_fd stays -1, which turns each of them into a
 * call that returns false. Two atomics hold the last status hash and the last watchdog time, so
 * repeated calls cost no datagram.
 */
#include "BaseLibrary/Platform/ServiceNotify/ServiceNotify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// The steady clock keeps the watchdog's spacing right when the system time is changed.
std::int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The watchdog the manager set up for this very process: WATCHDOG_PID, when given, must name us
// (a child that inherited the variables is not watched).
std::chrono::microseconds WatchdogFromEnvironment()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr || *usec == '\0')
        return std::chrono::microseconds(0);
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0')
    {
        char* end = nullptr;
        const long value = std::strtol(pid, &end, 10);
        // The whole text must be a number, so "12x" is refused just like another process's id.
        if (*end != '\0' || value != static_cast<long>(getpid()))
            return std::chrono::microseconds(0);
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    // Trailing characters or a zero turn the watchdog off instead of giving a partly read
    // interval.
    if (*end != '\0' || value == 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<std::int64_t>(value));
}
} // namespace

CServiceNotify::CServiceNotify(bool hideFromChildren)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path != nullptr && *path != '\0')
    {
        OpenSocket(path);
        m_watchdog = WatchdogFromEnvironment();
    }
    if (hideFromChildren)
    {
        // Removed only after both the socket and the watchdog settings were read.
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
}

CServiceNotify::CServiceNotify(std::string socketPath, std::chrono::microseconds watchdog) : m_watchdog(watchdog)
{
    if (!socketPath.empty())
        OpenSocket(socketPath);
}

CServiceNotify::~CServiceNotify()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CServiceNotify::OpenSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path, or "@name" in the abstract namespace (the leading byte then is a zero).
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, path.data(), path.size());
    // An abstract name has no terminator and every counted byte belongs to it: "@zir" counts 4
    // bytes after the offset, while the path "/zir" counts 5 with its terminator.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    else
        ++length;   // the path's terminator
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0)
        m_address.assign(reinterpret_cast<const char*>(&address), length);
}

bool CServiceNotify::Send(const std::string& message)
{
    if (m_fd < 0 || message.empty())
        return false;
    ssize_t sent;
    // MSG_DONTWAIT makes a full socket buffer a failed send instead of blocking the caller. Only
    // an interrupted call is repeated.
    do
        sent = ::sendto(m_fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(m_address.data()), static_cast<socklen_t>(m_address.size()));
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

bool CServiceNotify::Ready(const std::string& status)
{
    if (status.empty())
        return Send("READY=1");
    std::string line = status;
    // A line break would start a new KEY=VALUE line in the datagram.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    // Remembered in the form Status compares, after the line breaks are replaced, so a Status with
    // the same text is not sent again.
    m_lastStatusHash = std::hash<std::string>()(line);
    return Send("READY=1\nSTATUS=" + line);
}

bool CServiceNotify::Status(const std::string& status)
{
    if (m_fd < 0)
        return false;
    std::string line = status;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    const std::size_t hash = std::hash<std::string>()(line);
    // Exchanging in one step means that of several threads bringing the same new status only one
    // sends it. A repeat returns true, as nothing needs sending.
    if (m_lastStatusHash.exchange(hash) == hash)
        return true;
    return Send("STATUS=" + line);
}

bool CServiceNotify::Watchdog()
{
    if (m_fd < 0 || m_watchdog.count() <= 0)
        return false;
    const std::int64_t now = NowUs();
    std::int64_t last = m_lastWatchdogUs.load();
    // A last time of 0 means none was sent yet. With an interval of 400 ms, calls less than 100 ms
    // after the last one return true without sending.
    if (last != 0 && now - last < m_watchdog.count() / 4)
        return true;
    // Fails when another thread has changed the time since it was loaded, so one thread sends for
    // each slot.
    if (!m_lastWatchdogUs.compare_exchange_strong(last, now))
        return true;   // another thread just sent one
    return Send("WATCHDOG=1");
}

bool CServiceNotify::Stopping()
{
    return Send("STOPPING=1");
}
