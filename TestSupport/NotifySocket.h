#pragma once
// The service manager's end of the readiness protocol, for tests: a datagram socket bound to a
// path in a test's directory that a program finds through NOTIFY_SOCKET=<Path()>. Each datagram
// it receives is one message of "KEY=VALUE" lines. One test thread.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace ZirTest
{
class CNotifySocket
{
public:
    explicit CNotifySocket(const std::filesystem::path& path) : m_path(path.string())
    {
        std::filesystem::remove(path);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CNotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    std::string Environment() const { return "NOTIFY_SOCKET=" + m_path; }

    // The next message, or an empty text when none comes within timeoutMs.
    std::string Receive(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&p, 1, timeoutMs) <= 0)
            return std::string();
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Every message received until one contains `text` (that one included) or timeoutMs pass;
    // the last element then holds it. Empty when it never came.
    std::vector<std::string> ReceiveUntil(const std::string& text, int timeoutMs)
    {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            std::string message = Receive(left > 0 ? left : 0);
            if (message.empty())
                continue;
            messages.push_back(message);
            if (message.find(text) != std::string::npos)
                return messages;
        }
        return {};
    }

private:
    std::string m_path;
    int m_fd = -1;
};
} // namespace ZirTest
