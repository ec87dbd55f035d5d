/*
 * Holds what the sessions share: the socket's life, the send queue and a readiness check built on
 * poll. In a manager pass WaitEvents stores what poll saw in m_readyEvents, and EnumNetworkEvents
 * turns that into a CNetworkEvents record, so the two have to be called in that order. A connect
 * that finished inside Open skips poll and travels through m_pendingConnectError instead. Close
 * writes out what it can before it gives up the socket.
 */
#include "ClientNet/Session.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientNet/ClientEventHandler.h"
#include "ClientNet/SessionMgr.h"

namespace ClientNet
{
CSession::CSession(CSessionMgr& manager, CClientEventHandler* handler)
    : m_manager(manager), m_handler(handler), m_readinessValid(true)
{
    (void)m_receiveBlock.Reserve(ReceiveBlockSize);
}

CSession::~CSession()
{
    if (m_socket >= 0)
        ::close(m_socket);
    while (CNetworkMsgBlock* block = m_sendQueue.Pop())
        m_manager.FreeBlock(block);
}

CNetworkMsgBlock* CSession::AllocSendBlock(std::size_t size)
{
    if (!IsConnected())
        return nullptr;
    return m_manager.AllocBlock(size, m_address, m_addressLength);
}

bool CSession::IsValid() const
{
    // The constructor ignores the result of Reserve, so a missing buffer shows up here, and Open
    // then refuses.
    return m_handler != nullptr && m_readinessValid && m_receiveBlock.IsValid();
}

int CSession::Close()
{
    if (m_socket < 0)
        return 0;
    // Whatever the peer takes without waiting still goes out; a peer that stops reading cannot
    // hold the console's thread here.
    while (HasPendingOutput() && Send() == 0 && m_lastSendBytes > 0)
    {
    }
    m_flags |= SEND_SHUTDOWN;
    (void)::shutdown(m_socket, SHUT_WR);
    const int fd = m_socket;
    // Cleared before close, so the descriptor is not used again even when close reports an error.
    m_socket = -1;
    m_flags |= CLOSED;
    if (::close(fd) != 0)
    {
        std::fprintf(stderr, "ClientNet::CSession::Close - closesocket error : %d\n", errno);
        return -1;
    }
    return 0;
}

void CSession::SendPending(CNetworkMsgBlock* block)
{
    m_sendQueue.Push(block);
}

void CSession::FreeBlock(CNetworkMsgBlock* block)
{
    m_manager.FreeBlock(block);
}

int CSession::WaitEvents()
{
    m_readyEvents = 0;
    if (m_socket < 0)
        return 0;
    // 0 is a connect that succeeded at once and above 0 an errno value; -1 means none is waiting.
    if (m_pendingConnectError >= 0)
        return 1;
    pollfd p{};
    p.fd = m_socket;
    // A connect under way shows its end as writability. Afterwards POLLOUT is asked for only with
    // output waiting, since an idle socket is usually writable and would count as ready pass after
    // pass.
    if (!(m_flags & CONNECTED))
        p.events = POLLOUT;
    else
        p.events = static_cast<short>(POLLIN | POLLRDHUP | (HasPendingOutput() ? POLLOUT : 0));
    int n;
    do
        n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    m_readyEvents = p.revents;
    return m_readyEvents != 0 ? 1 : 0;
}

bool CSession::EnumNetworkEvents(CNetworkEvents& events)
{
    events = CNetworkEvents();
    if (m_socket < 0)
    {
        errno = EBADF;
        return false;
    }
    // Reading SO_ERROR also clears it, so the code has to be taken from this one call.
    auto socketError = [this](int& code) {
        socklen_t length = sizeof(code);
        code = 0;
        return ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &code, &length) == 0;
    };
    if (!(m_flags & CONNECTED))
    {
        if (m_pendingConnectError >= 0)
        {
            events.m_connect = true;
            events.m_connectError = m_pendingConnectError;
            m_pendingConnectError = -1;
            return true;
        }
        if (m_readyEvents & (POLLOUT | POLLERR | POLLHUP))
        {
            events.m_connect = true;
            return socketError(events.m_connectError);
        }
        return true;
    }
    events.m_read = (m_readyEvents & POLLIN) != 0;
    events.m_write = (m_readyEvents & POLLOUT) != 0;
    events.m_close = (m_readyEvents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (m_readyEvents & POLLERR)
        return socketError(events.m_closeError);
    return true;
}
} // namespace ClientNet
