#include "BaseLibrary/Utility/Metrics/MetricsHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Client
{
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answered = false;
    bool polled = false;   // has been in a poll round: had its chance to send its request
    Clock::time_point deadline;
};

// The client to close for a newcomer: the oldest one that has been polled (clients are in
// accept order). Those accepted in this round are kept, so a burst of newcomers cannot push out
// a scraper before its request has been read.
Client* OldestPolled(std::vector<Client>& clients)
{
    for (Client& c : clients)
        if (c.fd >= 0 && c.polled)
            return &c;
    return nullptr;
}

const char* ReasonPhrase(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string MakeResponse(const CMetricsHttpServer::Response& response, bool withBody)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) +
                       "\r\nContent-Type: " + response.contentType +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       (response.status == 405 ? "\r\nAllow: GET, HEAD" : "") + "\r\nConnection: close\r\n\r\n";
    if (withBody)
        text += response.body;
    return text;
}


// Takes every waiting connection; beyond the limit the oldest idle or slow client makes room,
// and when there is none the newcomer is closed at once.
void AcceptWaiting(int listenFd, std::vector<Client>& clients)
{
    std::size_t open = clients.size();
    for (;;)
    {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        if (open >= CMetricsHttpServer::MaxClients)
        {
            Client* victim = OldestPolled(clients);
            if (victim == nullptr)
            {
                close(fd);
                continue;
            }
            close(victim->fd);
            victim->fd = -1;
            --open;
        }
        ++open;
        Client c;
        c.fd = fd;
        c.deadline = Clock::now() + std::chrono::milliseconds(CMetricsHttpServer::ClientTimeoutMs);
        clients.push_back(std::move(c));
    }
}

// The answer to a whole request head: its request line is METHOD SP target SP version. Sets
// `head` for a HEAD request, whose answer goes without its body.
CMetricsHttpServer::Response Answer(const std::string& request, const CMetricsHttpServer::Handler& handler, bool& head)
{
    const std::string line = request.substr(0, request.find_first_of("\r\n"));
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string::npos || line.compare(s2 + 1, 5, "HTTP/") != 0)
        return {400, "text/plain; charset=utf-8", "bad request\n"};
    const std::string method = line.substr(0, s1);
    std::string path = line.substr(s1 + 1, s2 - s1 - 1);
    path = path.substr(0, path.find('?'));
    head = method == "HEAD";
    if (method != "GET" && !head)
        return {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    return handler(path);
}

// Reads what the client sent and, once its request head is whole (or too large), prepares the
// answer. True when the client is done with: it closed, or the read failed.
bool ReadRequest(Client& c, const CMetricsHttpServer::Handler& handler)
{
    char chunk[2048];
    const ssize_t n = recv(c.fd, chunk, sizeof(chunk), 0);
    if (n <= 0)
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    c.in.append(chunk, static_cast<std::size_t>(n));
    CMetricsHttpServer::Response response;
    bool head = false;
    const std::size_t end = c.in.find("\r\n\r\n") != std::string::npos ? c.in.find("\r\n\r\n") : c.in.find("\n\n");
    if (end == std::string::npos && c.in.size() > CMetricsHttpServer::MaxRequestBytes)
    {
        response = {431, "text/plain; charset=utf-8", "request too large\n"};
        c.answered = true;
    }
    else if (end != std::string::npos)
    {
        response = Answer(c.in, handler, head);
        c.answered = true;
    }
    if (c.answered)
        c.out = MakeResponse(response, !head);
    return false;
}

// Sends what is left of the answer. True when the client is done with: all sent, or the send failed.
bool WriteResponse(Client& c)
{
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0)
        c.sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return true;
    return c.sent == c.out.size();
}

} // namespace

CMetricsHttpServer::CMetricsHttpServer(Handler handler) : m_handler(std::move(handler))
{
}

CMetricsHttpServer::~CMetricsHttpServer()
{
    Stop();
}

bool CMetricsHttpServer::Start(const std::string& address, std::uint16_t port, std::string& error)
{
    if (m_thread.joinable())
    {
        error = "the metrics listener runs already";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    {
        error = "'" + address + "' is not a dotted IPv4 address";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0)
    {
        error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    socklen_t length = sizeof(addr);
    (void)getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    if (pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    m_listenFd = fd;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CMetricsHttpServer::Stop()
{
    if (m_thread.joinable())
    {
        const char byte = 0;
        (void)!write(m_wakeFds[1], &byte, 1);
        m_thread.join();
    }
    for (int* fd : {&m_listenFd, &m_wakeFds[0], &m_wakeFds[1]})
    {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void CMetricsHttpServer::Run()
{
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;)
    {
        fds.clear();
        fds.push_back({m_wakeFds[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        if (poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;

        const std::size_t polledCount = clients.size();
        if (fds[1].revents & POLLIN)
            AcceptWaiting(m_listenFd, clients);

        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            Client& c = clients[i];
            if (c.fd < 0)
                continue;   // closed to make room
            c.polled = c.polled || i < polledCount;
            const short revents = i + 2 < fds.size() && fds[i + 2].fd == c.fd ? fds[i + 2].revents : 0;
            bool done = now >= c.deadline || (revents & (POLLERR | POLLNVAL));
            if (!done && !c.answered && (revents & (POLLIN | POLLHUP)))
                done = ReadRequest(c, m_handler);
            if (!done && c.answered && (revents & POLLOUT))
                done = WriteResponse(c);
            if (done)
            {
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (Client& c : clients)
        close(c.fd);
}
