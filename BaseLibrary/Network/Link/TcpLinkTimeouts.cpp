/*
 * Turns a link's millisecond timings into socket options and reads them back in the same unit.
 * Only the idle time and the probe interval are converted, since the kernel counts those in
 * seconds but TCP_USER_TIMEOUT in milliseconds.
 */
#include "BaseLibrary/Network/Link/TcpLinkTimeouts.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace
{
// The keepalive options take whole seconds (at least 1).
int Seconds(std::uint32_t ms)
{
    // Rounds up: 2500 ms gives 3499 / 1000 = 3 s, and 3000 ms stays 3 s.
    const std::uint32_t seconds = (ms + 999) / 1000;
    return seconds == 0 ? 1 : static_cast<int>(seconds);
}

bool Set(int fd, int level, int name, int value, const char* what, std::string* error)
{
    if (setsockopt(fd, level, name, &value, sizeof(value)) == 0)
        return true;
    // A later refusal overwrites an earlier one, so *error names the last option that failed.
    if (error != nullptr)
        *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool Get(int fd, int level, int name, std::uint32_t& value)
{
    int v = 0;
    socklen_t size = sizeof(v);
    if (getsockopt(fd, level, name, &v, &size) != 0)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}
} // namespace

bool ApplyTcpLinkTimeouts(int fd, const CTcpLinkTimeouts& t, std::string* error)
{
    // Every option is tried, so that one refusal does not leave the others at their defaults.
    bool ok = Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", error);
    // Set stands left of && because the short circuit would otherwise skip it after an earlier
    // failure.
    ok = Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(t.idleMs), "TCP_KEEPIDLE", error) && ok;
    ok = Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(t.probeIntervalMs), "TCP_KEEPINTVL", error) && ok;
    ok = Set(fd, IPPROTO_TCP, TCP_KEEPCNT, t.probes == 0 ? 1 : static_cast<int>(t.probes), "TCP_KEEPCNT", error) &&
         ok;
    ok = Set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(t.userTimeoutMs), "TCP_USER_TIMEOUT", error) && ok;
    return ok;
}

bool ReadTcpLinkTimeouts(int fd, CTcpLinkTimeouts& t)
{
    std::uint32_t keepalive = 0;
    // The values go straight into t, so a false return can leave it partly filled.
    if (!Get(fd, SOL_SOCKET, SO_KEEPALIVE, keepalive) || !Get(fd, IPPROTO_TCP, TCP_KEEPIDLE, t.idleMs) ||
        !Get(fd, IPPROTO_TCP, TCP_KEEPINTVL, t.probeIntervalMs) || !Get(fd, IPPROTO_TCP, TCP_KEEPCNT, t.probes) ||
        !Get(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, t.userTimeoutMs))
        return false;
    // The kernel reports its stored timings even with keepalive off, when they have no effect.
    if (keepalive == 0)
    {
        t.idleMs = t.probeIntervalMs = t.probes = 0;
        return true;
    }
    t.idleMs *= 1000;
    t.probeIntervalMs *= 1000;
    return true;
}
