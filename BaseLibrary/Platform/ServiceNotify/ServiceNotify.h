#pragma once
// Tells the service manager that started this process how it is doing: ready to serve, what it
// is doing now (one status line), still alive (the watchdog), stopping. It speaks the manager's
// datagram protocol on the socket named by NOTIFY_SOCKET ("KEY=VALUE" lines in one datagram);
// without that variable every call does nothing, so programs call it unconditionally.
// Constant after construction; every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <atomic>

class CServiceNotify
{
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as they are now. With
    // hideFromChildren the three are removed from the environment, so that programs this
    // process starts do not speak for it (call it before any thread starts).
    explicit CServiceNotify(bool hideFromChildren = false);
    // For tests: a given socket path ("@name" for the abstract namespace) and watchdog interval
    // (0: no watchdog).
    CServiceNotify(std::string socketPath, std::chrono::microseconds watchdog);
    ~CServiceNotify();
    CServiceNotify(const CServiceNotify&) = delete;
    CServiceNotify& operator=(const CServiceNotify&) = delete;

    // Whether a service manager listens.
    bool IsActive() const { return m_fd >= 0; }
    // The interval the manager expects keep-alives within; 0 when it watches nothing.
    std::chrono::microseconds GetWatchdogInterval() const { return m_watchdog; }

    // "READY=1" with a status line (none when empty).
    bool Ready(const std::string& status = std::string());
    // "STATUS=..." (a line break in the text becomes a blank). Sent only when it differs from the
    // last status sent, so callers may call it as often as they like.
    bool Status(const std::string& status);
    // "WATCHDOG=1", at most four times per watchdog interval however often it is called; false
    // (nothing sent) without a watchdog.
    bool Watchdog();
    // "STOPPING=1".
    bool Stopping();

    // One datagram of "KEY=VALUE" lines as it is. False when nobody listens or the send fails.
    bool Send(const std::string& message);

private:
    void OpenSocket(const std::string& path);

    int m_fd = -1;
    std::string m_address;   // the sockaddr_un bytes
    std::chrono::microseconds m_watchdog{0};

    // What the rate limit and the status de-duplication remember.
    std::atomic<std::int64_t> m_lastWatchdogUs{0};
    std::atomic<std::size_t> m_lastStatusHash{0};
};
