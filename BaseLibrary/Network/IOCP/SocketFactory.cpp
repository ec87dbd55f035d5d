/*
 * Creates and releases pooled connection sockets, opens listening sockets and makes outgoing
 * connects with a time limit. Accepted and outgoing connections both end up in a CSocket from the
 * pool, tied to the port's context, while listeners live on the port's separate listen context.
 * Failures come back as null with a system error code in `error`, except from CreateSocket, which
 * gives only null. The lock covers the pool alone; the link timeouts are read without it and so
 * must be set before the factory is shared.
 */
#include "BaseLibrary/Network/IOCP/SocketFactory.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <new>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/IOCP/CompletionHandler.h"
#include "BaseLibrary/Network/IOCP/Socket.h"

namespace
{
// CINETAddr holds the address in network byte order and Asio's address_v4 takes host order, hence
// the ntohl; the port is in host order on both sides and passes unchanged.
boost::asio::ip::tcp::endpoint ToEndpoint(const CINETAddr& address)
{
    return {boost::asio::ip::address_v4(ntohl(address.GetAddr())), address.GetPort()};
}
} // namespace

int CSocketFactory::MaxBacklog()
{
    // Read once, on the first call, and kept for the life of the process; a later change of the
    // system setting shows only after a restart. A missing file, unreadable text or a value of 0
    // or less gives SOMAXCONN.
    static const int value = [] {
        int read = 0;
        if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r"))
        {
            if (std::fscanf(file, "%d", &read) != 1)
                read = 0;
            std::fclose(file);
        }
        return read > 0 ? read : SOMAXCONN;
    }();
    return value;
}

CSocketFactory::CSocketFactory(int addressFamily, int socketType, int protocol, int addressLength)
    : m_addressFamily(addressFamily), m_socketType(socketType), m_protocol(protocol),
      m_addressLength(addressLength), m_socketPool(sizeof(CSocket), 32)
{
}

CSocketFactory::~CSocketFactory() = default;

CSocket* CSocketFactory::CreateSocket(CCompletionHandler& port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    void* memory = m_socketPool.malloc();
    if (memory == nullptr)
        return nullptr;
    return new (memory) CSocket(port.GetContext());
}

void CSocketFactory::ReleaseSocket(CSocket* socket)
{
    if (socket == nullptr)
        return;
    // Closing and destroying need no lock, because the caller is the socket's only user by now;
    // only the return of the chunk touches shared state.
    boost::system::error_code ignored;
    socket->Get().close(ignored);
    socket->~CSocket();
    std::lock_guard<std::mutex> guard(m_lock);
    m_socketPool.free(socket);
}

void CSocketFactory::SetLinkTimeouts(const CTcpLinkTimeouts& timeouts)
{
    m_linkTimeouts = timeouts;
    m_hasLinkTimeouts = true;
}

void CSocketFactory::PrepareConnected(CSocket& socket) const
{
    if (!m_hasLinkTimeouts || !socket.IsOpen())
        return;
    std::string error;
    if (!ApplyTcpLinkTimeouts(static_cast<int>(socket.Get().native_handle()), m_linkTimeouts, &error))
        ZIR_LOG(SessionLog, LOG_ERR, "Dead-peer detection not set on a connection (%s); the system's defaults apply",
                error.c_str());
}

bool CSocketFactory::SetAddr(CINETAddr& address, const char* text, std::uint16_t port)
{
    std::uint32_t value = 0;
    if (text != nullptr && (!CINETAddr::ParseDotted(text, value) || value == 0))
        return false;
    address = CINETAddr(value, port);
    return true;
}

CSocket* CSocketFactory::Connect(CCompletionHandler& port, const char* text, std::uint16_t portNumber, int& error,
                                 std::uint32_t timeoutMs)
{
    error = 0;
    CINETAddr address;
    // Null text is refused before SetAddr, which would accept it as any address, and that is no
    // destination to connect to.
    if (text == nullptr || !SetAddr(address, text, portNumber))
    {
        error = EINVAL;
        return nullptr;
    }

    // The connect runs on a private context so that the caller waits for it alone and the
    // wait is bounded; the connected descriptor then moves to a socket on the engine's port.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket connecting(context);
    boost::system::error_code ec;
    connecting.open(boost::asio::ip::tcp::v4(), ec);
    if (ec)
    {
        error = ec.value();
        return nullptr;
    }
    bool done = false;
    boost::system::error_code result;
    connecting.async_connect(ToEndpoint(address), [&](const boost::system::error_code& e) {
        done = true;
        result = e;
    });
    // Returns as soon as the connect handler has run, or when the time is up with `done` still
    // false.
    context.run_for(std::chrono::milliseconds(timeoutMs));
    if (!done)
    {
        // The handler writes to `done` and `result` on this stack frame, so it must run before the
        // function returns. It stores the cancellation code, which is then replaced so that the
        // caller sees a timeout.
        connecting.close(ec);   // cancels the connect; its handler still runs below
        context.restart();
        context.run();
        result = boost::asio::error::timed_out;
    }
    if (result)
    {
        error = result.value();
        return nullptr;
    }

    CSocket* socket = CreateSocket(port);
    if (socket == nullptr)
    {
        error = ENOBUFS;
        return nullptr;
    }
    // An Asio socket stays bound to its context, and the private one ends with this call, so only
    // the bare descriptor can move to the engine's port.
    const int fd = connecting.release(ec);
    if (!ec)
        socket->Get().assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec)
    {
        error = ec.value();
        // If assign failed, neither socket owns the released descriptor, and it would leak unless
        // closed by hand.
        if (fd >= 0 && !socket->IsOpen())
            ::close(fd);
        ReleaseSocket(socket);
        return nullptr;
    }
    return socket;
}

std::unique_ptr<CListenSocket> CSocketFactory::Listen(CCompletionHandler& port, const CINETAddr& address,
                                                       int backlog, int& error)
{
    error = 0;
    std::unique_ptr<CListenSocket> listenSocket(new (std::nothrow) CListenSocket(port.GetListenContext()));
    if (!listenSocket)
    {
        error = ENOMEM;
        return nullptr;
    }
    boost::asio::ip::tcp::acceptor& acceptor = listenSocket->Get();
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    // Each step runs only if the ones before it succeeded, so `error` reports the first failure.
    // Address reuse has to be set before bind to take effect, and lets a restarted server bind
    // while old connections still linger in the kernel.
    if (!ec)
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ToEndpoint(address), ec);
    // The smaller value wins: a request for 5000 with a system maximum of 4096 listens with 4096.
    if (!ec)
        acceptor.listen(std::min(backlog, MaxBacklog()), ec);
    if (ec)
    {
        error = ec.value();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return nullptr;
    }
    return listenSocket;
}

CTCPFactory::CTCPFactory()
    : CSocketFactory(AF_INET, SOCK_STREAM, IPPROTO_TCP, static_cast<int>(sizeof(sockaddr_in)))
{
}
