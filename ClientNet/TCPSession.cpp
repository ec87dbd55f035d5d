/*
 * Opens a non-blocking TCP socket and moves packets between it and the session's queue and receive
 * block. Both Open variants end in Adopt, which resets the connection state and registers the
 * session with the manager. Recv reads into m_receiveBlock and calls the handler after each read,
 * within the limits of its receive budget; Send writes queued blocks and keeps the rest of a
 * partly sent one. Both return -1 when the session is to be torn down; a close by the peer leads
 * to that only once the send queue is empty.
 */
#include "ClientNet/TCPSession.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BaseLibrary/Network/Link/TcpLinkTimeouts.h"
#include "ClientNet/ClientEventHandler.h"
#include "ClientNet/ReceiveUnwrap.h"
#include "ClientNet/SessionMgr.h"

namespace ClientNet
{
namespace
{
// Errors of a connect that has run its course: the platform reports these when the connect
// completes, so they are handed over like a connect completion, not as a failed open.
bool IsConnectOutcome(int error)
{
    return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH || error == EHOSTUNREACH;
}
} // namespace

CTCPSession::~CTCPSession() = default;

// On -1 the descriptor stays open and with the caller. On success CONNECTED is set from the start,
// so HandleIO gets no connect event and does not call OnOpen for it.
int CTCPSession::Open(const sockaddr_in& address, int connectedSocket)
{
    if (!IsValid())
    {
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - Invalid Session, Can't open now.\n");
        return -1;
    }
    if (m_socket >= 0)
        (void)Close();
    const int flags = ::fcntl(connectedSocket, F_GETFL);
    if (flags < 0 || ::fcntl(connectedSocket, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - EventSelect error : %d\n", errno);
        return -1;
    }
    Adopt(connectedSocket, CONNECTED, address);
    return 0;
}

int CTCPSession::Open(const sockaddr_in& address)
{
    if (!IsValid())
    {
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - Invalid Session, Can't open now.\n");
        return -1;
    }
    if (m_socket >= 0)
        (void)Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
    {
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - Socket create error : %d\n", errno);
        return -1;
    }
    // Has to come before connect, which would otherwise hold the calling thread until the attempt
    // ends.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - EventSelect error : %d\n", errno);
        ::close(fd);
        return -1;
    }
    m_pendingConnectError = -1;
    // Three outcomes: 0 is a finished connect; EINPROGRESS or EINTR leaves it running, with
    // m_pendingConnectError at -1 so that poll reports the end; other errors are final. Of those
    // ECONNREFUSED, for example, is kept and reaches OnOpen during a manager pass, while EACCES
    // makes Open fail here.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    {
        m_pendingConnectError = 0; // loopback connects may finish at once
    }
    else if (errno != EINPROGRESS && errno != EINTR)
    {
        if (!IsConnectOutcome(errno))
        {
            std::fprintf(stderr, "ClientNet::CTCPSession::Open - Connect error : %d\n", errno);
            ::close(fd);
            return -1;
        }
        m_pendingConnectError = errno;
    }
    Adopt(fd, 0, address);
    return 0;
}

void CTCPSession::Adopt(int socket, unsigned flags, const sockaddr_in& address)
{
    // castellan gone silent (a cut link, its machine vanished) is noticed within seconds as a
    // failed receive, not after the kernel's default of many minutes.
    std::string refused;
    if (!ApplyTcpLinkTimeouts(socket, CTcpLinkTimeouts::ConsoleSide(), &refused))
        std::fprintf(stderr, "ClientNet::CTCPSession::Open - dead-link detection not set (%s)\n", refused.c_str());
    m_socket = socket;
    // Overwrites SEND_SHUTDOWN and CLOSED left by an earlier Close.
    m_flags = flags;
    m_peerClosed = false;
    // Undoes the drain setting of an earlier connection, which would switch off the receive
    // budget.
    m_maxRecvs = DefaultMaxRecvs;
    // A session reopened before its tear-down still has its entry; a second one would have it
    // visited twice per pass.
    if (!m_manager.HasSession(this))
        (void)m_manager.RegisterSession(this, false);
    m_address = address;
    m_addressLength = sizeof(address);
    m_receiveBlock.SetAddress(m_address, m_addressLength);
}

int CTCPSession::Recv()
{
    for (unsigned i = 0; i < m_maxRecvs; ++i)
    {
        // While the handler holds much that it has not dealt with yet, the rest waits in the
        // socket (unless the peer has closed: then what is left is read to the end).
        if (!m_peerClosed && m_maxRecvs != DrainMaxRecvs)
        {
            CReceiveBudget& budget = m_handler->GetReceiveBudget();
            const CReceiveBudget::EBeforeRead verdict = budget.BeforeRead(CReceiveBudget::Clock::now());
            if (verdict == CReceiveBudget::EBeforeRead::Flood)
            {
                std::fprintf(stderr,
                             "ClientNet::CTCPSession::Recv - the peer has sent faster than the console handles for "
                             "%lld s (%zu bytes waiting); connection closed\n",
                             static_cast<long long>(
                                 std::chrono::duration_cast<std::chrono::seconds>(budget.GetHoldLimit()).count()),
                             budget.GetHeld());
                return -1;
            }
            // Not an error: unread bytes stay in the kernel's buffer, and once that is full TCP
            // itself slows the peer.
            if (verdict == CReceiveBudget::EBeforeRead::Wait)
                return 0;
        }
        // The block fills up only behind a broken stream, whose bytes stay; what arrives then
        // is read and dropped, so the socket still reports the peer's close.
        char overflow[4096];
        const bool blockFull = m_receiveBlock.Remaining() == 0;
        char* into = blockFull ? overflow : m_receiveBlock.WritePtr();
        // Must not be zero, since recv with a length of 0 returns 0, which the code below takes
        // for the peer's close.
        const std::size_t room = blockFull ? sizeof(overflow) : m_receiveBlock.Remaining();
        const ssize_t received = ::recv(m_socket, into, room, 0);
        if (received < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                m_handler->GetReceiveBudget().CaughtUp();
                return 0;
            }
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "ClientNet::CTCPSession::Recv - WSARecv error : %d\n", errno);
            return -1;
        }
        if (!blockFull)
            m_receiveBlock.AdvanceWrite(static_cast<std::size_t>(received));
        const int unwrapped = m_handler->OnReceived(m_receiveBlock);
        // Two kinds of failure: ReceiveRefused ends the session, while -1 is only logged and
        // reading goes on.
        if (unwrapped == ReceiveRefused)
            return -1;
        if (unwrapped == -1)
            std::fprintf(stderr, "ClientNet::CTCPSession::Recv - TCP Packet is Invalid\n");
        m_receiveBlock.Compact();
        if (received == 0)
        {
            m_peerClosed = true;
            return m_sendQueue.IsEmpty() ? -1 : 0;
        }
    }
    // Rounds used up: what is left in the socket makes poll report it readable again in the next
    // pass.
    return 0;
}

int CTCPSession::Send()
{
    m_lastSendBytes = 0;
    bool failed = false;
    if (m_socket >= 0)
    {
        unsigned sends = 0;
        CNetworkMsgBlock* block = m_sendQueue.Pop();
        while (block != nullptr)
        {
            // Caps one call at m_maxSends writes, so a long queue here does not hold up the other
            // sessions of the pass.
            if (sends >= m_maxSends)
            {
                m_sendQueue.Push(block, true);
                break;
            }
            const ssize_t sent = ::send(m_socket, block->ReadPtr(), block->Length(), MSG_NOSIGNAL);
            if (sent < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                {
                    std::fprintf(stderr, "ClientNet::CTCPSession::Send - WSASend error : %d\n", errno);
                    failed = true;
                }
                m_sendQueue.Push(block, true);
                break;
            }
            // Partial writes are normal: of a 1000-byte block with 600 taken, 400 remain, and the
            // next round sends from there. The block is freed only at length 0.
            block->AdvanceRead(static_cast<std::size_t>(sent));
            m_lastSendBytes += static_cast<std::size_t>(sent);
            if (block->Length() == 0)
            {
                m_manager.FreeBlock(block);
                block = m_sendQueue.Pop();
            }
            ++sends;
        }
    }
    if (m_peerClosed && m_sendQueue.IsEmpty())
        return -1;
    return failed ? -1 : 0;
}
} // namespace ClientNet
