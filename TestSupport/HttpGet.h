#pragma once
// A one-shot HTTP client for tests of the suite's scrape endpoints: sends one request over a
// loopback connection and reads the answer until the server closes (at most timeoutMs).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace ZirTest
{
struct HttpAnswer
{
    int status = -1; // -1: no answer
    std::string headers;
    std::string body;
};

// Sends `request` as it is; the raw answer, "" when the connection failed.
inline std::string HttpExchange(std::uint16_t port, const std::string& request, int timeoutMs = 5000)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    {
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0)
            all.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return all;
}

inline HttpAnswer HttpGet(std::uint16_t port, const std::string& path, int timeoutMs = 5000)
{
    HttpAnswer answer;
    const std::string raw = HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeoutMs);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return answer;
    answer.status = std::atoi(raw.c_str() + 9);
    answer.headers = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    return answer;
}
} // namespace ZirTest
