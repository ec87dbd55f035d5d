#include "BaseLibrary/Network/Session/Session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/IOCP/OverlappedHandler.h"
#include "BaseLibrary/Network/IOCP/Socket.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TransportSecurity.h"

// Every line about a session starts with the session, its dispatch and the peer address.
#define SESSION_LOG(format, ...)                                                                  \
    ZIR_LOG(SessionLog, LOG_DET, "SP:0x%p/DP:0x%p/IP:%15s/" format, static_cast<const void*>(this), \
            static_cast<const void*>(m_dispatch), m_remoteAddrText __VA_OPT__(, ) __VA_ARGS__)

// Lines about what a peer did wrong on the transport, folded per peer address (an outsider
// cannot fill the disk by connecting over and over).
#define SESSION_PEER_LOG(format, ...)                                                                 \
    ZIR_LOG_PEER_AS(SessionLog, m_remoteAddr.GetAddr(), m_remoteAddrText, LOG_ERR, "CSession", "SP:0x%p/IP:%s/" format, \
                    static_cast<const void*>(this), m_remoteAddrText __VA_OPT__(, ) __VA_ARGS__)

CSession::CSession(CSessionPolicy& policy) : m_policyHold(&policy), m_policy(policy)
{
    m_sendQueue.SetLimit(SendQueueLimit);
    m_recvBuffer.reset(m_policy.GetBufferFactory().Create(RecvBufferSize));
    m_dispatch = m_policy.GetDispatchFactory().CreateDispatch(*this);
    m_connectTime = std::time(nullptr);
}

CSession::~CSession()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        InternalCloseSocket();
        m_recvBuffer.reset();
        m_plainBuffer.reset();
        m_tls.reset();
        m_wireTail.reset();
        m_policy.GetDispatchFactory().DeleteDispatch(m_dispatch);
        m_dispatch = nullptr;
    }
    m_sendQueue.Clear();
    m_wireQueue.Clear();
    m_policy.GetSocketFactory().ReleaseSocket(m_hSocket);
    m_hSocket = nullptr;
}

void* CSession::SocketPtr() const
{
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(m_hSocket != nullptr ? m_hSocket->Handle() : -1));
}

void CSession::SetSocket(CSocket* socket, const CINETAddr& remote, const CINETAddr& local)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_hSocket = socket;
    m_socketOpen = socket != nullptr && socket->IsOpen();
    if (m_socketOpen)
        m_policy.GetSocketFactory().PrepareConnected(*socket);
    m_remoteAddr = remote;
    m_localAddr = local;
    CINETAddr::ToDotted(remote.GetAddr(), m_remoteAddrText);
    m_connectTime = std::time(nullptr);
    m_security = m_policy.GetTransportSecurity();
    m_wire = m_security ? Wire::Undecided : Wire::Plain;
    m_acceptedAt = std::chrono::steady_clock::now();
}

bool CSession::SendPending(CBuffer* buffer)
{
    if (buffer == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_socketOpen)
    {
        if (m_sendSink == nullptr || m_hSocket != nullptr || m_state != CONNECTED)
            return false;
        m_sendSink->Take(*this, buffer);
        return true;
    }
    if (!m_sendQueue.Push(buffer))
    {
        SESSION_LOG("SOCKET:0x%p/ InternalCloseSocket - Slow peer : %u bytes waiting, limit %u", SocketPtr(),
                    static_cast<unsigned>(m_sendQueue.GetBytes()), SendQueueLimit);
        InternalCloseSocket();
        return false;
    }
    return true;
}

bool CSession::FlushSend()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Within the session's own processing pass, what its dispatch sends leaves together at the
    // end of the pass, in one gathered write, instead of one system call per reply.
    if (m_passThread != std::thread::id())
        return m_socketOpen;
    return SendNext();
}

void CSession::SetSendSink(CSendSink* sink)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_sendSink = sink;
}

void CSession::HoldSends(bool held)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_sendsHeld == held)
        return;
    m_sendsHeld = held;
    if (!held && m_passThread == std::thread::id())
        SendNext();
}

bool CSession::AreSendsHeld() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_sendsHeld;
}

void CSession::CloseSession()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    SESSION_LOG(" InternalCloseSocket - SessionClose Called : %d", m_lastError);
    InternalCloseSocket();
}

long CSession::AddRef()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return ++m_nRefCount;
}

long CSession::Release()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return --m_nRefCount;
}

bool CSession::StartRecv(CCompletionHandler& port)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_port = &port;
    return InternalRecv();
}

bool CSession::InternalRecv()
{
    if (m_dwRecvPending != 0)
    {
        SESSION_LOG("SOCKET:0x%p/ Recv pending now", SocketPtr());
        return true;
    }
    if (!m_socketOpen)
        return false;
    if (!m_recvWatched)
    {
        // Bytes that came with the connection are reported at once: the set is level-triggered.
        if (m_port == nullptr || !m_port->WatchReadable(*m_hSocket, *this))
        {
            m_lastError = errno;
            SESSION_LOG("SOCKET:0x%p/InternalCloseSocket - WSARecv Error - ErrorCode:%d", SocketPtr(), m_lastError);
            InternalCloseSocket();
            return false;
        }
        m_recvWatched = true;
    }
    m_dwRecvPending = 1;
    return true;
}

void CSession::OnReadable()
{
    ssize_t got = 0;
    int error = 0;
    {
        // Under the lock, as every other use of the descriptor: a close from another thread
        // cannot hand it to a new connection in between. Only one receive is ever under way.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_recvWatched || !m_socketOpen || m_receiving)
            return;   // closed meanwhile: the close delivers the end of the receive
        // A full buffer reads as the end of the stream, as a receive into no room would.
        if (m_recvBuffer->remain() != 0)
        {
            do
                got = ::recv(m_hSocket->Get().native_handle(), m_recvBuffer->wr_ptr(), m_recvBuffer->remain(),
                             MSG_DONTWAIT);
            while (got < 0 && errno == EINTR);
            error = got < 0 ? errno : 0;
        }
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
            return;   // taken by an earlier call of this batch
        m_receiving = true;
        if (got <= 0)
        {
            // The end of the stream: out of the set, so it is not reported again.
            m_port->UnwatchReadable(*m_hSocket);
            m_recvWatched = false;
        }
    }
    (void)Dispatch(got > 0 ? static_cast<std::uint32_t>(got) : 0, error);
}

bool CSession::Dispatch(std::uint32_t bytes, int error)
{
    // Only one receive is ever outstanding, so the receive buffer is ours without the lock.
    m_recvBuffer->wr_ptr(bytes);
    // A session of a port without TLS speaks the plain wire from its accept on, so the common
    // receive takes no lock here; only a session that may still turn to TLS decides under it.
    Wire wire = Wire::Plain;
    bool refused = false;
    if (m_security != nullptr)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_wire == Wire::Undecided && bytes != 0)
            refused = !DecideWire();
        wire = m_wire;
    }
    bool result = false;
    if (refused)
        result = false;
    else if (wire == Wire::Tls)
        result = bytes != 0 && ReceiveSecured();
    else
    {
        std::uint32_t length = static_cast<std::uint32_t>(m_recvBuffer->length());
        if (bytes != 0)
            result = m_dispatch->ParseData(m_recvBuffer->rd_ptr(), length);
        else
            length = static_cast<std::uint32_t>(m_recvBuffer->length());
        m_recvBuffer->rd_ptr(std::min<std::size_t>(length, m_recvBuffer->length()));
        m_recvBuffer->Compact();
    }

    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_dwTotalReceived += bytes;
        if (error != 0)
            m_lastError = error;
        m_receiving = false;
        if (result)
        {
            m_dwRecvPending = 0;
            // The receive goes on before the lock is let go, so no pass can find the session
            // idle (and eliminate it) between this completion and the next receive.
            return InternalRecv();
        }
        SESSION_LOG("SOCKET:0x%p/shutdown - %s : dwReceivedBytes:%d, ErrorCode:%d", SocketPtr(),
                    bytes == 0 ? "Disconnected" : "Failed To Dispatch Packet", static_cast<int>(bytes), m_lastError);
        if (bytes == 0 && (m_flags & FLAG_SOCKET_CLOSED) == 0)
            m_flags |= FLAG_PEER_CLOSED;
        InternalCloseSocket();
    }
    // Still counted as a pending receive, so no pass eliminates the session (and its dispatch)
    // while the dispatch hears of the close.
    m_dispatch->PeerClosed();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_dwRecvPending = 0;
    return false;
}

bool CSession::DecideWire()
{
    const CTransportSecurity::Settings& settings = m_security->GetSettings();
    const FirstByte first = ClassifyFirstByte(static_cast<std::uint8_t>(*m_recvBuffer->rd_ptr()));
    if (first != FirstByte::TlsHandshake)
    {
        if (settings.requireTls)
        {
            SESSION_PEER_LOG("refused: this port requires TLS and the peer spoke the plain wire");
            return false;
        }
        m_wire = Wire::Plain;
        return true;
    }
    // Read before the context: a reload in between makes the first pass check the peer again.
    m_trustGeneration = m_security->GetGeneration();
    const std::shared_ptr<const CTlsContext> context = m_security->GetContext();
    std::string error;
    if (context)
    {
        m_tls = CTlsChannel::Accept(*context, error);
        if (m_tls)
            m_tls->SetWireSink(&CSession::TakeRecords, this);
    }
    if (m_plainBuffer == nullptr)
        m_plainBuffer.reset(m_policy.GetBufferFactory().Create(RecvBufferSize));
    if (!m_tls || m_plainBuffer == nullptr)
    {
        SESSION_PEER_LOG("TLS refused: %s", context ? (error.empty() ? "no buffer" : error.c_str()) : "no certificate");
        return false;
    }
    m_wire = Wire::Tls;
    return true;
}

bool CSession::ReceiveSecured()
{
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    // The channel keeps what it was given; the receive buffer is free for the next receive.
    const CTlsChannel::Status status = m_tls->Feed(m_recvBuffer->rd_ptr(), m_recvBuffer->length());
    m_recvBuffer->rd_ptr(m_recvBuffer->length());
    m_recvBuffer->Compact();
    if (status == CTlsChannel::Status::Failed)
    {
        SESSION_PEER_LOG("TLS refused: %s", m_tls->GetError().c_str());
        (void)MoveWire();   // the alert that tells the peer why
        SendNext();
        return false;
    }
    if (status == CTlsChannel::Status::Open && !m_peerChecked)
    {
        if (!CheckPeer())
            return false;
        m_peerChecked = true;
    }
    for (;;)
    {
        const std::size_t got = m_tls->ReadPlain(m_plainBuffer->wr_ptr(), m_plainBuffer->remain());
        if (m_tls->GetStatus() == CTlsChannel::Status::Failed)
        {
            SESSION_PEER_LOG("TLS stream broken: %s", m_tls->GetError().c_str());
            return false;
        }
        m_plainBuffer->wr_ptr(got);
        // Handshake messages, and whatever waited for the handshake to finish.
        if (!MoveWire() || !SendNext())
            return false;
        if (got == 0)
            break;
        lock.unlock();
        std::uint32_t length = static_cast<std::uint32_t>(m_plainBuffer->length());
        const bool parsed = m_dispatch->ParseData(m_plainBuffer->rd_ptr(), length);
        m_plainBuffer->rd_ptr(std::min<std::size_t>(length, m_plainBuffer->length()));
        m_plainBuffer->Compact();
        if (!parsed)
            return false;
        lock.lock();
        if (m_plainBuffer->remain() == 0)
        {
            SESSION_PEER_LOG("TLS stream broken: a packet longer than the receive buffer");
            return false;
        }
    }
    return !m_tls->IsPeerClosed();
}

bool CSession::CheckPeer()
{
    const CTransportSecurity::Settings& settings = m_security->GetSettings();
    const std::string& fingerprint = m_tls->GetPeerFingerprint();
    if (settings.peerMustNameAddress && !fingerprint.empty() && !m_tls->PeerNamesAddress(m_remoteAddrText))
    {
        SESSION_PEER_LOG("TLS refused: the peer's certificate (%s) does not name its address %s", fingerprint.c_str(),
                         m_remoteAddrText);
        return false;
    }
    SESSION_LOG("SOCKET:0x%p/ %s established%s%s", SocketPtr(), m_tls->GetVersion(),
                fingerprint.empty() ? "" : ", peer certificate ", fingerprint.c_str());
    return true;
}

bool CSession::TransportReady() const
{
    if (m_wire == Wire::Plain)
        return true;
    // Set only once the channel is open and the peer passed the checks (a channel that breaks
    // later closes the session); a flag of the session's own, so a pass over many TLS sessions
    // does not reach into each one's channel.
    if (m_wire == Wire::Tls)
        return m_peerChecked;
    return false;
}

void CSession::CheckTransportTimers()
{
    if (m_security == nullptr || !m_socketOpen || TransportReady())
        return;
    const CTransportSecurity::Settings& settings = m_security->GetSettings();
    const auto waited = std::chrono::steady_clock::now() - m_acceptedAt;
    if (m_wire == Wire::Undecided && waited >= settings.plainAfterSilence && m_dwRecvPending != 0)
    {
        // A TLS client speaks first, at once; a peer that is still silent waits for the server:
        // the plain wire. Bytes that arrived but are not yet taken by the receive decide instead.
        char first = 0;
        const ssize_t peeked = ::recv(m_hSocket->Get().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked <= 0)
        {
            if (settings.requireTls)
            {
                SESSION_PEER_LOG("refused: this port requires TLS and the peer waits on the plain wire");
                InternalCloseSocket();
                return;
            }
            m_wire = Wire::Plain;
            return;
        }
    }
    if (waited >= settings.handshakeTimeout)
    {
        SESSION_PEER_LOG("closed: %s within %lld ms", m_wire == Wire::Undecided ? "nothing sent" : "TLS handshake not finished",
                         static_cast<long long>(settings.handshakeTimeout.count()));
        InternalCloseSocket();
    }
}

void CSession::RecheckPeer()
{
    if (m_security == nullptr || m_wire != Wire::Tls || !m_peerChecked || !m_socketOpen)
        return;
    const unsigned generation = m_security->GetGeneration();
    if (generation == m_trustGeneration)
        return;
    m_trustGeneration = generation;
    const std::shared_ptr<const CTlsContext> context = m_security->GetContext();
    std::string why;
    if (context && !m_tls->PeerStillTrusted(*context, why))
    {
        SESSION_PEER_LOG("closed: the reloaded certificate files no longer accept the peer's certificate (%s): %s",
                         m_tls->GetPeerFingerprint().c_str(), why.c_str());
        InternalCloseSocket();
    }
}

bool CSession::SendNext()
{
    // Whatever is queued is offered to the socket at once, up to MaxGatheredBuffers buffers in one
    // gathered write: what it takes whole needs no completion, so a pulse's replies and relays cost
    // one system call and wake no worker. The bytes on the wire are the same as one send per
    // buffer. Whatever the socket does not take (a full socket buffer, an error) goes the
    // asynchronous way, one buffer at a time, which waits for room or reports the error through
    // its completion; that completion comes back here. On TLS the same happens to the records
    // that hold the queued packets; before the first byte has decided the wire, nothing leaves.
    if (m_wire == Wire::Undecided || m_sendsHeld)
        return m_socketOpen;
    CBufferQueue& queue = m_wire == Wire::Tls ? m_wireQueue : m_sendQueue;
    for (;;)
    {
        // What the channel itself writes (handshake messages, alerts) is moved to the wire queue
        // where it is made, so an idle session's pass costs nothing here.
        if (m_wire == Wire::Tls && m_dwSendPending == 0 && m_socketOpen && !m_sendQueue.IsEmpty() && !SealPending())
            return false;
        if (m_dwSendPending != 0 || queue.IsEmpty() || !m_socketOpen)
            break;
        iovec parts[MaxGatheredBuffers];
        int count = 0;
        for (CBuffer* b = queue.Front(); b != nullptr && count < MaxGatheredBuffers; b = b->GetNext())
        {
            parts[count].iov_base = b->rd_ptr();
            parts[count].iov_len = b->length();
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t written;
        do
            written = ::sendmsg(m_hSocket->Get().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (written < 0 && errno == EINTR);
        if (written <= 0)
            return InternalSend(queue.Pop());

        std::size_t left = static_cast<std::size_t>(written);
        m_dwTotalSendCompleted += static_cast<std::uint32_t>(left);
        for (int i = 0; i < count; ++i)
        {
            CBuffer* buffer = queue.Pop();
            const std::size_t length = buffer->length();
            m_dwTotalSendPending += static_cast<std::uint32_t>(length);
            if (left >= length)
            {
                left -= length;
                buffer->Release();
                continue;
            }
            // Taken in part: its rest goes before anything else queued.
            buffer->rd_ptr(left);
            return InternalSend(buffer, true);
        }
    }
    return true;
}

bool CSession::SealPending()
{
    if (m_tls->IsOpen() && m_peerChecked)
    {
        // Plain bytes into records, and the records into the wire queue.
        const auto seal = [this](const char* data, std::size_t length) {
            if (m_tls->WritePlain(data, length))
                return MoveWire();
            SESSION_LOG("SOCKET:0x%p/ InternalCloseSocket - %s", SocketPtr(), m_tls->GetError().c_str());
            InternalCloseSocket();
            return false;
        };
        // Small packets of one pulse share a record: one cipher call and one record header for
        // up to TlsRecordPlainSize bytes, as the plain wire shares one write.
        char record[TlsRecordPlainSize];
        while (!m_sendQueue.IsEmpty() && m_wireQueue.GetBytes() < TlsWireQueueTarget)
        {
            // A buffer of a record's size or more (a pulse's relays to a console) is sealed where
            // it is, in full records, without being gathered first.
            if (m_sendQueue.Front()->length() >= sizeof(record))
            {
                CBuffer* whole = m_sendQueue.Pop();
                const bool sealed = seal(whole->rd_ptr(), whole->length());
                whole->Release();
                if (!sealed)
                    return false;
                continue;
            }
            std::size_t used = 0;
            while (used < sizeof(record) && !m_sendQueue.IsEmpty())
            {
                CBuffer* front = m_sendQueue.Front();
                const std::size_t take = std::min(front->length(), sizeof(record) - used);
                std::memcpy(record + used, front->rd_ptr(), take);
                used += take;
                if (take == front->length())
                    m_sendQueue.Pop()->Release();
                else
                {
                    // Part of it: the queue's byte count follows the buffer's rest.
                    CBuffer* rest = m_sendQueue.Pop();
                    rest->rd_ptr(take);
                    (void)m_sendQueue.Push(rest, true);
                }
            }
            if (!seal(record, used))
                return false;
        }
    }
    return MoveWire();
}

void CSession::TakeRecords(void* session, const char* data, std::size_t length)
{
    // Called by the channel, inside a call the session made under its lock.
    CSession& self = *static_cast<CSession*>(session);
    while (length > 0 && !self.m_wireLost)
    {
        if (self.m_wireTail == nullptr || self.m_wireTail->remain() == 0)
        {
            if (self.m_wireTail != nullptr)
                (void)self.m_wireQueue.Push(self.m_wireTail.release());
            self.m_wireTail.reset(self.m_policy.GetBufferFactory().Create(65535));
            if (self.m_wireTail == nullptr)
            {
                self.m_wireLost = true;
                return;
            }
        }
        const std::size_t take = std::min(length, self.m_wireTail->remain());
        std::memcpy(self.m_wireTail->wr_ptr(), data, take);
        self.m_wireTail->wr_ptr(take);
        data += take;
        length -= take;
    }
}

bool CSession::MoveWire()
{
    if (m_wireLost)
    {
        SESSION_LOG("SOCKET:0x%p/ InternalCloseSocket - no buffer for TLS records", SocketPtr());
        InternalCloseSocket();
        return false;
    }
    if (m_wireTail != nullptr && m_wireTail->length() != 0)
        (void)m_wireQueue.Push(m_wireTail.release());
    return true;
}

bool CSession::InternalSend(CBuffer* buffer, bool continuation)
{
    COverlapped* overlapped = m_policy.GetOverlappedFactory().CreateSend(this, buffer);
    if (overlapped == nullptr)
    {
        buffer->Release();
        SESSION_LOG("SOCKET:0x%p/ InternalCloseSocket - WSASend Error - Cannot Create SendOverlapped - ErrorCode:%d",
                    SocketPtr(), m_lastError);
        InternalCloseSocket();
        return false;
    }
    if (!continuation)
        m_dwTotalSendPending += static_cast<std::uint32_t>(buffer->length());
    // One write call per completion, issued under the lock: the socket is never touched by two
    // threads at once. A partial write sends its rest from the completion (SendCompleted).
    m_hSocket->Get().async_write_some(boost::asio::buffer(buffer->rd_ptr(), buffer->length()),
                                      COverlappedHandler(overlapped, reinterpret_cast<std::uintptr_t>(this)));
    m_dwSendPending = 1;
    return true;
}

void CSession::SendCompleted(bool result, std::uint32_t bytes, int error, COverlapped* overlapped)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_dwSendPending = 0;
    m_dwTotalSendCompleted += bytes;
    if (!result)
    {
        m_lastError = error;
        SESSION_LOG(" InternalCloseSocket - Send Completion Error : %d", m_lastError);
        InternalCloseSocket();
        return;
    }
    CBuffer* buffer = overlapped != nullptr ? overlapped->GetBuffer() : nullptr;
    if (buffer != nullptr && bytes < buffer->length() && m_socketOpen)
    {
        // The rest of the same buffer goes before anything else queued.
        buffer->rd_ptr(bytes);
        (void)InternalSend(overlapped->DetachBuffer(), true);
        return;
    }
    // While the session's dispatch runs its pass, what it queues leaves together at the end of
    // the pass (the dispatch may hold it until then), not with this completion.
    if (m_passThread != std::thread::id())
        return;
    SendNext();
}

void CSession::InternalCloseSocket()
{
    if (m_socketOpen && m_recvWatched)
    {
        // Out of the readable set before the descriptor goes. Unless its own receive is closing
        // it, the outstanding receive ends as a cancelled one would, on the shard's worker.
        m_port->UnwatchReadable(*m_hSocket);
        m_recvWatched = false;
        if (!m_receiving)
        {
            m_receiving = true;
            boost::asio::post(m_hSocket->Get().get_executor(), [this] { (void)Dispatch(0, ECANCELED); });
        }
    }
    if (m_socketOpen)
    {
        boost::system::error_code ec;
        m_hSocket->Get().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        if (ec)
            SESSION_LOG("SOCKET:0x%p/ Shutdown failed - ErrorCode:%d", SocketPtr(), ec.value());
        char statistics[StatisticsSize];
        const int length = FormatStatistics(statistics, sizeof(statistics));
        void* const socketPtr = SocketPtr();
        m_hSocket->Get().close(ec);
        if (ec)
            SESSION_LOG("SOCKET:0x%p/ InternalCloseSocket failed - ErrorCode:%d", socketPtr, ec.value());
        if (length > 0)
            SESSION_LOG(" InternalCloseSocket - Statistics : %s", statistics);
        m_flags |= FLAG_SOCKET_CLOSED;
        m_socketOpen = false;
    }
    m_state = DISCONNECTED;
}

bool CSession::Process()
{
    bool connectDue = false;
    bool disconnectDue = false;
    ConnectState state;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CheckTransportTimers();
        RecheckPeer();
        state = m_state;
        const bool holdConnect =
            m_security != nullptr && m_security->GetSettings().connectWhenSecured && !TransportReady();
        if (state == CONNECTED && (m_flags & FLAG_CONNECT_EVENT) == 0 && !holdConnect)
        {
            m_flags |= FLAG_CONNECT_EVENT;
            connectDue = true;
        }
        else if (state == DISCONNECTED && (m_flags & FLAG_DISCONNECT_EVENT) == 0)
        {
            m_disconnectTime = std::time(nullptr);
            m_flags |= FLAG_DISCONNECT_EVENT;
            disconnectDue = true;
        }
        else if (state == DISCONNECTED && !m_socketOpen && m_dwRecvPending == 0 && m_dwSendPending == 0 &&
                 m_nRefCount == 0)
        {
            InternalCloseSocket();
            SESSION_LOG("SOCKET:0x%p/Eliminate Session", SocketPtr());
            return false;
        }
        ++m_nRefCount;
    }

    if (connectDue)
    {
        SESSION_LOG("SOCKET:0x%p/Connection Open - Process connected", SocketPtr());
        m_dispatch->Connected();
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_connectTime = std::time(nullptr);
    }
    bool dispatchFailed = false;
    // A peer that closes right after its last packets (a console that sends a command and exits)
    // still has them handled: the pass that reports the close dispatches what arrived before it.
    // A session this side closed (refused data, a limit, shutdown) gets nothing more dispatched.
    const std::uint8_t flags = GetFlags();
    if ((state == CONNECTED || (disconnectDue && (flags & FLAG_PEER_CLOSED) != 0)) &&
        (flags & FLAG_CONNECT_EVENT) != 0)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_passThread = std::this_thread::get_id();
        }
        dispatchFailed = !m_dispatch->Dispatch();
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_passThread = std::thread::id();
    }
    if (dispatchFailed)
        SESSION_LOG("SOCKET:0x%p/CloseSocket - Failed Dispatch", SocketPtr());
    if (disconnectDue)
    {
        SESSION_LOG("SOCKET:0x%p/ Connection Closed - Process disconnect", SocketPtr());
        m_dispatch->Disconnected();
    }

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    SendNext();
    --m_nRefCount;
    if (dispatchFailed)
        InternalCloseSocket();
    return true;
}

bool CSession::IsConnected() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_state == CONNECTED;
}

CSession::ConnectState CSession::GetState() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_state;
}

std::uint8_t CSession::GetFlags() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_flags;
}

long CSession::GetRefCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_nRefCount;
}

std::uint32_t CSession::GetTotalReceived() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_dwTotalReceived;
}

std::uint32_t CSession::GetTotalSendCompleted() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_dwTotalSendCompleted;
}

std::size_t CSession::GetSendQueueCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_sendQueue.GetCount();
}

CSession::Wire CSession::GetWire() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_wire;
}

bool CSession::IsSecured() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_wire == Wire::Tls && TransportReady();
}

int CSession::GetStatistics(char* text, std::size_t size) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return FormatStatistics(text, size);
}

const char* CSession::GetStateText(int state)
{
    switch (state)
    {
    case CONNECTED:
        return "CONNECTED";
    case DISCONNECTED:
        return "DISCONNECTED";
    default:
        return "Unknown Mode";
    }
}

int CSession::FormatStatistics(char* text, std::size_t size) const
{
    if (size == 0)
        return 0;
    const unsigned socket = m_hSocket != nullptr && m_socketOpen ? static_cast<unsigned>(m_hSocket->Handle()) : ~0u;
    const int length = std::snprintf(
        text, std::min(size, StatisticsSize),
        "[m_hSocket:0x%08x][%15s][DiffTime(Sec):%8f][m_dwTotalReceived:%5d][m_dwTotalSendPending:%5d]"
        "[m_dwTotalSendCompleted:%5d][m_dwSendPending:%d][m_dwRecvPending:%d][m_nRefCount:%2d][flags:0x%02x]",
        socket, GetStateText(m_state), std::difftime(std::time(nullptr), m_connectTime),
        static_cast<int>(m_dwTotalReceived), static_cast<int>(m_dwTotalSendPending),
        static_cast<int>(m_dwTotalSendCompleted), static_cast<int>(m_dwSendPending),
        static_cast<int>(m_dwRecvPending), static_cast<int>(m_nRefCount), static_cast<unsigned>(m_flags));
    return length < 0 ? 0 : std::min<int>(length, static_cast<int>(std::min(size, StatisticsSize)) - 1);
}
