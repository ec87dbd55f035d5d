/*
 * Turns a server's user count into a GET line and delivers it over a fresh TCP connection. Format
 * escapes both names through EncodeQueryValue, and Send takes the finished text through socket,
 * connect and a single send, returning the step that failed together with an errno value. The
 * functions share no changing state, so a caller needs only to build the text before sending it.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/PelorinRequest.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PelorinRequest
{
namespace
{
bool IsUnreserved(unsigned char c)
{
    // Explicit ranges keep the result independent of the locale, and bytes from 0x80 up match none
    // of them, so they are escaped.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Closes the descriptor on every path out of Send.
class CFdCloser
{
public:
    explicit CFdCloser(int fd) : m_fd(fd) {}
    ~CFdCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFdCloser(const CFdCloser&) = delete;
    CFdCloser& operator=(const CFdCloser&) = delete;

private:
    int m_fd;
};
} // namespace

std::string EncodeQueryValue(const char* value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Null counts as an empty string. The bytes are read unsigned because a negative char would
    // give a negative index into hex. A blank, 0x20, gives indexes 2 and 0 and comes out as "%20".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value ? value : ""); *p; ++p)
    {
        if (IsUnreserved(*p))
        {
            out += static_cast<char>(*p);
        }
        else
        {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 0x0F];
        }
    }
    return out;
}

std::string Format(const char* gameId, const char* groupName, int zone, int channel, int count)
{
    char text[MaxRequestLength];
    std::snprintf(text, sizeof(text), "GET /gamestatic/game_conn.asp?gameid=%s&servername=%s-%d-%d&conncount=%d\n\n",
                  EncodeQueryValue(gameId).c_str(), EncodeQueryValue(groupName).c_str(), zone, channel, count);
    return text;
}

Result Send(std::uint32_t address, std::uint16_t port, const std::string& text, int timeoutMs)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {Step::Socket, errno};
    CFdCloser closer(fd);
    // The closer already owns the descriptor here, so this early return still closes it.
    if (address == 0 || port == 0)
        return {Step::Connect, EDESTADDRREQ};

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    // The socket is non-blocking, so a connect that is merely under way reports EINPROGRESS; other
    // errors are final.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0)
    {
        if (errno != EINPROGRESS)
            return {Step::Connect, errno};
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do
            ready = ::poll(&p, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return {Step::Connect, ETIMEDOUT};
        if (ready < 0)
            return {Step::Connect, errno};
        // A failed connect makes the socket writable too, so poll alone proves nothing; SO_ERROR
        // holds the real outcome.
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return {Step::Connect, errno};
        if (err != 0)
            return {Step::Connect, err};
    }

    // One send of a few hundred bytes fits the fresh socket's buffer; a short or refused send is
    // a failure (the portal gets no partial request retried).
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0)
        return {Step::Send, errno};
    // A short send sets no errno, so a code is supplied here.
    if (static_cast<std::size_t>(sent) != text.size())
        return {Step::Send, EAGAIN};
    ::shutdown(fd, SHUT_WR);
    return {Step::Sent, 0};
}
} // namespace PelorinRequest
