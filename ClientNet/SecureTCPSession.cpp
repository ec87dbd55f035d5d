/*
 * Runs a TLS channel over the non-blocking socket of CTCPSession, one step per manager pass.
 * Received bytes go from Recv into the channel, and AfterFeed first completes the handshake and
 * then moves the plain bytes into m_receiveBlock for the handler. In the other direction Send
 * turns queued packets into records, and Flush collects the channel's output in m_wire and writes
 * it out. BeginHandshake has to run first, since Recv returns -1 without a channel. Finish is the
 * one place here that calls OnOpen, guarded by m_opened.
 */
#include "ClientNet/SecureTCPSession.h"

#include <cerrno>
#include <cstdio>

#include <sys/socket.h>

#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ClientNet/ClientEventHandler.h"
#include "ClientNet/SessionMgr.h"

namespace ClientNet
{
CSecureTCPSession::CSecureTCPSession(CSessionMgr& manager, CClientEventHandler* handler,
                                     std::shared_ptr<const CTlsContext> context, std::string peerName)
    : CTCPSession(manager, handler), m_context(std::move(context)), m_peerName(std::move(peerName))
{
}

// Defined here because the header only forward-declares CTlsChannel, and unique_ptr needs the
// complete type to delete it.
CSecureTCPSession::~CSecureTCPSession() = default;

bool CSecureTCPSession::BeginHandshake()
{
    // State of an earlier connection must go first: bytes left in m_wire would otherwise be sent
    // into the new one, and a set m_opened would keep Finish silent.
    m_channel.reset();
    m_wire.clear();
    m_wireSent = 0;
    m_opened = false;
    m_error.clear();
    m_fingerprint.clear();
    m_deadline = std::chrono::steady_clock::now() + HandshakeTimeout;
    if (m_context)
        m_channel = CTlsChannel::Connect(*m_context, m_peerName, m_error);
    if (!m_channel)
    {
        Finish(ErrorTlsRefused, m_error.empty() ? "no TLS settings" : m_error);
        // True even for this failure, because Finish has already called OnOpen; on false HandleIO
        // would call it again with 0.
        return true;
    }
    (void)Flush();   // the ClientHello
    return true;
}

void CSecureTCPSession::Finish(int error, const std::string& why)
{
    if (m_opened)
        return;
    // Set before the callback, so a call of Finish from within OnOpen returns at once.
    m_opened = true;
    if (!why.empty())
        m_error = why;
    if (error != 0)
        std::fprintf(stderr, "ClientNet::CSecureTCPSession - TLS : %s\n", m_error.c_str());
    (void)m_handler->OnOpen(*this, error);
}

bool CSecureTCPSession::HasPendingOutput() const
{
    // Queued packets count only once the channel is open; until then Send leaves them in the
    // queue, and asking poll for POLLOUT on their account would gain nothing.
    return m_wireSent < m_wire.size() || (m_channel && m_channel->PendingWire() != 0) ||
           (m_channel && m_channel->IsOpen() && !m_sendQueue.IsEmpty());
}

bool CSecureTCPSession::Flush()
{
    if (!m_channel || m_socket < 0)
        return true;
    char chunk[16384];
    while (std::size_t n = m_channel->TakeWire(chunk, sizeof(chunk)))
        m_wire.append(chunk, n);
    // m_wireSent marks how far the socket got: with 10000 bytes in m_wire and 6000 taken, the next
    // call starts at offset 6000 and sends the other 4000. New output is appended behind them,
    // which keeps the records in order.
    while (m_wireSent < m_wire.size())
    {
        const ssize_t sent = ::send(m_socket, m_wire.data() + m_wireSent, m_wire.size() - m_wireSent, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            std::fprintf(stderr, "ClientNet::CSecureTCPSession::Send - send error : %d\n", errno);
            return false;
        }
        m_wireSent += static_cast<std::size_t>(sent);
        m_lastSendBytes += static_cast<std::size_t>(sent);
    }
    if (m_wireSent == m_wire.size())
    {
        m_wire.clear();
        m_wireSent = 0;
    }
    return true;
}

int CSecureTCPSession::AfterFeed()
{
    if (!m_opened)
    {
        if (m_channel->GetStatus() == CTlsChannel::Status::Failed)
        {
            m_fingerprint = m_channel->GetPeerFingerprint();
            (void)Flush();   // the alert that tells castellan why
            Finish(ErrorTlsRefused, m_channel->GetError());
            return -1;
        }
        if (!m_channel->IsOpen())
            return Flush() ? 0 : -1;
        m_fingerprint = m_channel->GetPeerFingerprint();
        if (m_context->IsUnverified())
        {
            Finish(ErrorCertificateNotTrusted, "castellan's certificate " + m_fingerprint + " is not trusted yet");
            return -1;
        }
        // No return here: the bytes that ended the handshake may have brought application data
        // along, and the loop below reads it in the same call, after OnOpen.
        Finish(0);
    }
    for (;;)
    {
        char overflow[4096];
        const bool blockFull = m_receiveBlock.Remaining() == 0;
        char* into = blockFull ? overflow : m_receiveBlock.WritePtr();
        const std::size_t room = blockFull ? sizeof(overflow) : m_receiveBlock.Remaining();
        const std::size_t got = m_channel->ReadPlain(into, room);
        if (m_channel->GetStatus() == CTlsChannel::Status::Failed)
        {
            std::fprintf(stderr, "ClientNet::CSecureTCPSession::Recv - %s\n", m_channel->GetError().c_str());
            return -1;
        }
        if (got == 0)
            break;
        // The block fills up only behind a broken stream, whose bytes stay; what arrives then is
        // dropped, as on the plain wire.
        if (!blockFull)
            m_receiveBlock.AdvanceWrite(got);
        if (m_handler->OnReceived(m_receiveBlock) == -1)
            std::fprintf(stderr, "ClientNet::CSecureTCPSession::Recv - TCP Packet is Invalid\n");
        m_receiveBlock.Compact();
    }
    if (m_channel->IsPeerClosed())
        m_peerClosed = true;
    return Flush() ? 0 : -1;
}

int CSecureTCPSession::Recv()
{
    if (!m_channel)
        return -1;
    for (unsigned i = 0; i < m_maxRecvs; ++i)
    {
        char chunk[16384];
        const ssize_t received = ::recv(m_socket, chunk, sizeof(chunk), 0);
        if (received < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "ClientNet::CSecureTCPSession::Recv - recv error : %d\n", errno);
            if (!m_opened)
                Finish(ErrorTlsRefused, "the connection broke during the TLS handshake");
            return -1;
        }
        if (received == 0)
        {
            m_peerClosed = true;
            if (!m_opened)
            {
                Finish(ErrorTlsRefused, "castellan closed the connection during the TLS handshake (does it offer TLS?)");
                return -1;
            }
            // Packets still queued keep the session alive; Send returns -1 once the queue is
            // empty.
            return m_sendQueue.IsEmpty() ? -1 : 0;
        }
        m_channel->Feed(chunk, static_cast<std::size_t>(received));
        if (AfterFeed() == -1)
            return -1;
        if (m_peerClosed)
            return -1;
    }
    return 0;
}

int CSecureTCPSession::Send()
{
    m_lastSendBytes = 0;
    bool failed = false;
    if (m_socket >= 0 && m_channel)
    {
        // Packets enter records only once castellan's certificate has been accepted.
        unsigned sends = 0;
        // m_wire does not grow in this loop, only in Flush, so the limit decides once per call
        // whether a batch of up to m_maxSends packets is sealed.
        while (m_opened && m_channel->IsOpen() && sends < m_maxSends && m_wire.size() - m_wireSent < WireLimit)
        {
            CNetworkMsgBlock* block = m_sendQueue.Pop();
            if (block == nullptr)
                break;
            const bool sealed = m_channel->WritePlain(block->ReadPtr(), block->Length());
            m_manager.FreeBlock(block);
            if (!sealed)
            {
                std::fprintf(stderr, "ClientNet::CSecureTCPSession::Send - %s\n", m_channel->GetError().c_str());
                failed = true;
                break;
            }
            ++sends;
        }
        if (!Flush())
            failed = true;
    }
    if (m_peerClosed && m_sendQueue.IsEmpty())
        return -1;
    return failed ? -1 : 0;
}

int CSecureTCPSession::OnPass()
{
    // With a handshake begun at 100 s on the steady clock, passes before 110 s return 0, and the
    // first one from then on reports the time-out and ends the session.
    if (m_opened || !m_channel || std::chrono::steady_clock::now() < m_deadline)
        return 0;
    Finish(ErrorTlsRefused, "no TLS handshake within " + std::to_string(HandshakeTimeout.count()) +
                                " s (is this castellan's console port?)");
    return -1;
}
} // namespace ClientNet
