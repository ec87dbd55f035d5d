#pragma once
// A minimal HTTP/1.1 listener for metric scrapes and health checks: GET (or HEAD) of a path,
// answered by a handler, one response per connection. It runs on a thread of its own and never
// touches the caller's threads, so a slow or hostile scraper can hold up nothing but itself:
// each connection is bounded in size (MaxRequestBytes) and time (ClientTimeoutMs), and at most
// MaxClients are open at once. A newcomer always finds room: when all are taken, the oldest
// client that has had its chance to send a request (an idle or slow one: a real scraper sends
// its request at once and is answered in the same round) is closed for it.
// Start and Stop: the owning thread. The handler runs on the listener's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

class CMetricsHttpServer
{
public:
    static constexpr std::size_t MaxRequestBytes = 8192;
    static constexpr std::size_t MaxClients = 64;
    static constexpr int ClientTimeoutMs = 5000;

    struct Response
    {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
    };
    // Answers a GET for path (the query string cut off). Must not block: it runs on the
    // listener's thread and every other scraper waits for it.
    using Handler = std::function<Response(std::string_view path)>;

    explicit CMetricsHttpServer(Handler handler);
    // Stops the listener (see Stop).
    ~CMetricsHttpServer();
    CMetricsHttpServer(const CMetricsHttpServer&) = delete;
    CMetricsHttpServer& operator=(const CMetricsHttpServer&) = delete;

    // Listens on address (dotted IPv4) and port (0: the system picks one, see GetPort) and starts
    // the thread. False with a one-line reason in `error` when the address is bad, the port
    // cannot be bound, or the server runs already.
    [[nodiscard]] bool Start(const std::string& address, std::uint16_t port, std::string& error);
    // The bound port; 0 before Start. Any thread.
    std::uint16_t GetPort() const { return m_port.load(); }
    // Ends the thread and closes every connection. Safe to call twice.
    void Stop();

private:
    void Run();

    const Handler m_handler;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::atomic<std::uint16_t> m_port{0};
    std::thread m_thread;
};
