/*
 * Keeps one non-blocking TCP connection to castellan alive, in plain or under TLS, as a state
 * machine driven by the owner's event loop. OnTimer starts attempts and ends overdue ones, while
 * HandlePoll completes the connect and moves bytes. Received bytes pass through the TLS channel if
 * there is one, gather in m_in and leave as manage packets through the events interface; outgoing
 * packets wait in m_out until Flush gets them into the socket. Fail ends an attempt and Drop an
 * open link, and both lead to a jittered retry. Almost any call that sends or raises an event can
 * close the socket, so callers test m_fd again afterwards.
 */
#include "Bailiff/Core/CastellanLink.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Link/TcpLinkTimeouts.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Keeps every unwrapped packet; the link hands them on once the stream is cut.
class CPacketSink : public PacketWrap::IUnwrapSink
{
public:
    explicit CPacketSink(std::vector<std::string>& out) : m_out(out) {}
    char* AllocatePacket(std::size_t size, bool) override
    {
        m_current.assign(size, '\0');
        return m_current.data();
    }
    void DeliverPacket(char*, std::size_t length) override
    {
        // The delivered length replaces the allocated size, so the stored string's size is the
        // packet's real length.
        m_current.resize(length);
        m_out.push_back(std::move(m_current));
        m_current.clear();
    }
    void FreePacket(char*) override { m_current.clear(); }

private:
    std::vector<std::string>& m_out;
    std::string m_current;
};

// Takes the error number as an argument so that the caller reads errno before another call can
// change it. On Linux, ECONNREFUSED gives "Connection refused (111)".
std::string ErrorText(int error)
{
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}
} // namespace

// Settings and events are kept by reference and must outlive the link. The jitter is seeded from
// process id and clock, so agents started together do not retry in step.
CCastellanLink::CCastellanLink(const CBailiffSettings& settings, IEvents& events)
    : m_settings(settings), m_events(events), m_backoffMs(settings.reconnectMinMs),
      m_random(static_cast<unsigned>(getpid()) ^
               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()))
{
    // m_retryAt stays at the time line's epoch: the first attempt is due at once.
}

CCastellanLink::~CCastellanLink()
{
    if (m_fd >= 0)
        close(m_fd);
}

// Must succeed before the first OnTimer when TLS is on: OnTcpConnected chooses between TLS and
// plain by whether m_tlsContext is set, not by the setting.
bool CCastellanLink::Prepare(std::string* error)
{
    if (!m_settings.tls)
        return true;
    std::string problem;
    m_tlsContext = CTlsContext::ForClient(
        {m_settings.caFile, m_settings.castellanFingerprint, m_settings.certFile, m_settings.keyFile}, problem);
    if (!m_tlsContext && error != nullptr)
        *error = "TLS: " + problem;
    return m_tlsContext != nullptr;
}

std::string CCastellanLink::GetPeerText() const
{
    return m_settings.castellanIP + ":" + std::to_string(m_settings.castellanPort);
}

void CCastellanLink::AddPollFds(std::vector<pollfd>& fds) const
{
    if (m_fd < 0)
        return;
    short events = POLLIN;
    // A finished connect shows as writability. Once connected, POLLOUT is asked for only while
    // bytes are queued; an idle socket is nearly always writable and would keep waking the loop.
    if (m_state == State::Connecting || GetQueuedBytes() != 0)
        events |= POLLOUT;
    fds.push_back({m_fd, events, 0});
}

CCastellanLink::Clock::time_point CCastellanLink::NextDeadline() const
{
    switch (m_state)
    {
    case State::Waiting: return m_retryAt;
    case State::Connecting: return m_connectDeadline;
    case State::Handshaking: return m_connectDeadline;
    case State::Connected: break;
    }
    // A connected link has no deadline here; its end is noticed through the socket.
    return Clock::time_point::max();
}

void CCastellanLink::OnTimer(Clock::time_point now)
{
    // Kept for SendManage, which gets no time argument but may have to drop the link.
    m_lastNow = now;
    if (m_state == State::Waiting && now >= m_retryAt)
        StartAttempt(now);
    else if (m_state == State::Connecting && now >= m_connectDeadline)
        Fail("no answer within " + std::to_string(m_settings.connectTimeoutMs) + " ms", now);
    else if (m_state == State::Handshaking && now >= m_connectDeadline)
        Fail("no TLS handshake within " + std::to_string(m_settings.connectTimeoutMs) + " ms", now);
}

void CCastellanLink::StartAttempt(Clock::time_point now)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(m_settings.castellanPort);
    // Checked before a socket exists, so Fail has nothing to close. A bad address is retried with
    // back-off like any other failure.
    if (inet_pton(AF_INET, m_settings.castellanIP.c_str(), &peer.sin_addr) != 1)
    {
        Fail("bad castellan address " + m_settings.castellanIP, now);
        return;
    }
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
    {
        Fail("socket: " + ErrorText(errno), now);
        return;
    }
    if (!m_settings.bindAddress.empty())
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, m_settings.bindAddress.c_str(), &local.sin_addr) != 1 ||
            bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        {
            Fail("bind to source address " + m_settings.bindAddress + ": " + ErrorText(errno), now);
            return;
        }
    }
    const int one = 1;
    (void)setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The agent reports every few seconds: with its data unacknowledged for a few seconds the
    // link is taken as dead, instead of after the kernel's default of many minutes.
    std::string refused;
    // A refusal does not stop the attempt, and it is logged only until the first connection has
    // succeeded.
    if (!ApplyTcpLinkTimeouts(m_fd, CTcpLinkTimeouts::AgentSide(), &refused) && m_connects == 0)
        ZIR_LOG(DefaultLog, LOG_ERR, "Dead-link detection on the castellan connection not set (%s)", refused.c_str());
    // State and deadline are set before connect, because a connect that fails at once goes through
    // Fail, which puts the state back to Waiting.
    m_state = State::Connecting;
    m_connectDeadline = now + std::chrono::milliseconds(m_settings.connectTimeoutMs);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS)
        Fail("connect: " + ErrorText(errno), now);
    // Completion (even an immediate one on loopback) is seen as writability in HandlePoll.
}

// Ends an attempt that did not reach Connected. No event is raised, since the owner was not told
// of a connection.
void CCastellanLink::Fail(const std::string& reason, Clock::time_point now)
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_tls.reset();
    m_in.clear();
    m_out.clear();
    m_outSent = 0;
    // Counted before the test below, so an unchanged reason is logged at failures 1, 101, 201 and
    // so on.
    ++m_failuresInRow;
    // The first failure and every change of reason; a long outage does not flood the log.
    if (reason != m_lastFailure || m_failuresInRow % 100 == 1)
        ZIR_LOG(DefaultLog, LOG_ERR, "Castellan %s unreachable (attempt %u): %s", GetPeerText().c_str(),
                m_failuresInRow, reason.c_str());
    m_lastFailure = reason;
    ScheduleRetry(now);
}

// Waits the current back-off give or take a quarter, then doubles it for next time. With 1000 ms
// the delay is 750 to 1250 ms and the next base 2000, if reconnectMaxMs allows. Inside the quick
// window the base is held at QuickRetryMs, giving 1500 to 2500 ms at most.
void CCastellanLink::ScheduleRetry(Clock::time_point now)
{
    m_state = State::Waiting;
    const bool quick = now < m_quickUntil;
    const int base = quick ? std::min(m_backoffMs, QuickRetryMs) : m_backoffMs;
    std::uniform_int_distribution<int> jitter(-base / 4, base / 4);
    // A base below 4 has no jitter, and a base of 0 still waits 1 ms.
    const int delay = std::max(1, base + jitter(m_random));
    m_retryAt = now + std::chrono::milliseconds(delay);
    m_backoffMs = std::min(m_settings.reconnectMaxMs, m_backoffMs * 2);
    if (quick)
        m_backoffMs = std::min(m_backoffMs, QuickRetryMs); // grows from here once the window ends
}

void CCastellanLink::Drop(const std::string& reason, Clock::time_point now)
{
    // Read first, because ScheduleRetry overwrites the state that decides whether the owner hears
    // of the loss.
    const bool wasConnected = m_state == State::Connected;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_tls.reset();
    m_in.clear();
    m_out.clear();
    m_outSent = 0;
    m_dropLogged = false;
    ZIR_LOG(DefaultLog, LOG_ERR, "Connection to castellan %s lost: %s", GetPeerText().c_str(), reason.c_str());
    // Only a connection that had settled counts as lost: one that castellan ends at once (it
    // refuses this machine) keeps the growing back-off.
    if (wasConnected && now - m_connectedAt >= StableConnection)
    {
        // Both are set before ScheduleRetry, so this very retry already uses the shortest back-off
        // and the quick window.
        m_backoffMs = m_settings.reconnectMinMs;
        m_quickUntil = now + QuickRetryWindow;
    }
    // With the last reason forgotten, the first failed attempt after a loss is logged even if its
    // text is an old one.
    m_lastFailure.clear();
    m_failuresInRow = 0;
    ScheduleRetry(now);
    if (wasConnected)
        m_events.OnDisconnected();
}

void CCastellanLink::Reconnect(const std::string& reason, Clock::time_point now)
{
    if (m_state == State::Connected)
        Drop(reason, now);
    else if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
    }
    // Overrides the delay and back-off that Drop may have just set. The new attempt starts in the
    // next OnTimer, not here.
    m_backoffMs = m_settings.reconnectMinMs;
    m_failuresInRow = 0;
    m_lastFailure.clear();
    m_state = State::Waiting;
    m_retryAt = now;
}

void CCastellanLink::HandlePoll(const std::vector<pollfd>& fds, Clock::time_point now)
{
    m_lastNow = now;
    if (m_fd < 0)
        return;
    short revents = 0;
    for (const pollfd& p : fds)
        if (p.fd == m_fd)
            revents = p.revents;
    if (revents == 0)
        return;
    if (m_state == State::Connecting)
    {
        // Writability alone does not mean success: SO_ERROR holds the outcome of the non-blocking
        // connect, 0 when it worked.
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0)
        {
            Fail("connect: " + ErrorText(error), now);
            return;
        }
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        OnTcpConnected(now);
        return;
    }
    // Errors and hang-ups also go to the read path, where recv yields any data still waiting and
    // then the end of stream or the error to report.
    if (revents & (POLLIN | POLLERR | POLLHUP))
        ReadAll(now);
    // ReadAll may have dropped the link, hence the second look at m_fd.
    if (m_fd >= 0 && (revents & POLLOUT))
        Flush(now);
}

void CCastellanLink::OnTcpConnected(Clock::time_point now)
{
    if (!m_tlsContext)
    {
        Established(now);
        return;
    }
    std::string error;
    m_tls = CTlsChannel::Connect(*m_tlsContext, m_settings.castellanIP, error);
    if (!m_tls)
    {
        Fail("TLS: " + error, now);
        return;
    }
    m_state = State::Handshaking;
    // The handshake gets a full time-out of its own, so an attempt can last up to twice
    // connectTimeoutMs.
    m_connectDeadline = now + std::chrono::milliseconds(m_settings.connectTimeoutMs);
    TakeWire();   // the ClientHello
    Flush(now);
}

void CCastellanLink::Established(Clock::time_point now)
{
    // Set before OnConnected so that the handler can already call SendManage. The back-off is left
    // alone here; Drop resets it only if the connection lasts for StableConnection.
    m_state = State::Connected;
    m_connectedAt = now;
    ++m_connects;
    ZIR_LOG(DefaultLog, LOG_SER, "Connected to castellan %s%s%s (connection %u%s%s)", GetPeerText().c_str(),
            m_settings.bindAddress.empty() ? "" : " from ", m_settings.bindAddress.c_str(), m_connects,
            m_tls ? ", " : "", m_tls ? m_tls->GetVersion() : "");
    m_failuresInRow = 0;
    m_lastFailure.clear();
    m_events.OnConnected();
}

void CCastellanLink::TakeWire()
{
    char chunk[16384];
    // The channel's output is drained until it returns 0. Records go behind those already queued,
    // as TLS needs them sent in order.
    while (const std::size_t n = m_tls->TakeWire(chunk, sizeof(chunk)))
        m_out.append(chunk, n);
}

// Runs received bytes through the channel and queues whatever it wants to answer. True does not
// promise new data in m_in: a handshake step can leave it empty.
bool CCastellanLink::FeedTls(const char* data, std::size_t length, Clock::time_point now)
{
    m_tls->Feed(data, length);
    if (m_tls->GetStatus() == CTlsChannel::Status::Failed)
    {
        TakeWire();   // the alert that tells castellan why
        Flush(now);
        const std::string why = "TLS: " + m_tls->GetError();
        if (m_state == State::Handshaking)
            Fail(why, now);
        else
            Drop(why, now);
        return false;
    }
    // The bytes that complete the handshake may also carry application data, so once the link is
    // established the code goes on to read plaintext.
    if (m_state == State::Handshaking)
    {
        if (!m_tls->IsOpen())
        {
            TakeWire();
            Flush(now);
            return m_fd >= 0;
        }
        Established(now);
        // The OnConnected handler may have sent something and lost the link doing so, in which
        // case m_tls is gone.
        if (m_fd < 0)
            return false;
    }
    char plain[16384];
    while (const std::size_t n = m_tls->ReadPlain(plain, sizeof(plain)))
        m_in.append(plain, n);
    // Tested again because a bad record may come to light only while plaintext is read.
    if (m_tls->GetStatus() == CTlsChannel::Status::Failed)
    {
        Drop("TLS: " + m_tls->GetError(), now);
        return false;
    }
    TakeWire();
    Flush(now);
    // m_fd is tested first: if Flush dropped the link, m_tls is null.
    if (m_fd >= 0 && m_tls->IsPeerClosed())
    {
        Drop("castellan closed the TLS connection", now);
        return false;
    }
    return m_fd >= 0;
}

void CCastellanLink::ReadAll(Clock::time_point now)
{
    // Each chunk is cut into packets at once, so that what waits in m_in is never more than one
    // incomplete packet; a peer that never stops sending gets a bounded share of the loop, which
    // comes back for the rest on its next pass.
    char chunk[65536];
    // At most 16 chunks of 64 KiB, thus 1 MiB, per pass; an interrupted recv uses up a round too.
    for (int round = 0; round < MaxChunksPerPass; ++round)
    {
        const ssize_t n = recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0)
        {
            if (m_state == State::Handshaking)
                Fail("castellan closed the connection during the TLS handshake (does it offer TLS?)", now);
            else
                Drop("castellan closed the connection", now);
            return;
        }
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Drop("receive: " + ErrorText(errno), now);
            return;
        }
        if (m_tls)
        {
            // Remembered beforehand because FeedTls can change the state. While the handshake has
            // produced no plaintext there is nothing to cut into packets.
            const bool handshaking = m_state == State::Handshaking;
            if (!FeedTls(chunk, static_cast<std::size_t>(n), now))
                return;
            if (handshaking && m_in.empty())
                continue;
        }
        else
            m_in.append(chunk, static_cast<std::size_t>(n));
        if (!DeliverPackets(now))
            return;
        // A chunk that is not full suggests the socket is drained. If more has arrived since, the
        // next poll reports it.
        if (static_cast<std::size_t>(n) < sizeof(chunk))
            return;
    }
}

// Unwraps all complete packets first and then delivers them from a local list, so a handler that
// ends the connection, and with it clears m_in, does not disturb the loop.
bool CCastellanLink::DeliverPackets(Clock::time_point now)
{
    std::vector<std::string> packets;
    CPacketSink sink(packets);
    std::size_t consumed = 0;
    const PacketWrap::UnwrapError result = PacketWrap::UnwrapStream(m_in.data(), m_in.size(), consumed, sink);
    m_in.erase(0, consumed);
    for (const std::string& bytes : packets)
    {
        const auto* header = reinterpret_cast<const PacketHeader*>(bytes.data());
        // The size test comes first so that the length check sees a complete fixed part. A packet
        // that fails is skipped and the connection stays up.
        if (bytes.size() < sizeof(ServerManage::ManagePacket) || !ServerManage::CheckManagePacketLength(header))
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "Cmd:0x%02x/packet of %zu bytes from castellan is not a manage packet; ignored",
                    header->Cmd, bytes.size());
            continue;
        }
        // The reference points into the local list and is valid only during the call.
        m_events.OnPacket(*reinterpret_cast<const ServerManage::ManagePacket*>(bytes.data()));
        if (m_fd < 0)
            return false;
    }
    // Packets unwrapped before the bad spot have been delivered by now. The stream has no
    // trustworthy packet boundary after it, so only a new connection helps.
    if (result != PacketWrap::UnwrapError::None)
    {
        Drop("the stream from castellan cannot be read (error " + std::to_string(static_cast<int>(result)) + ")", now);
        return false;
    }
    return true;
}

// True means the packet was queued, not that it was sent: the Flush at the end may leave it
// waiting or even drop the link.
bool CCastellanLink::SendManage(std::uint8_t command, std::uint32_t runID, const void* data, std::size_t dataLength,
                                std::uint16_t subCommand)
{
    if (m_state != State::Connected || dataLength > ServerManage::MANAGE_DATA_MAX)
        return false;
    // Tested before the packet is added, so the queue can pass the limit by one packet. The log
    // line appears once per jam, until a packet is accepted again or the link drops.
    if (GetQueuedBytes() > MaxQueuedBytes)
    {
        if (!m_dropLogged)
            ZIR_LOG(DefaultLog, LOG_ERR, "Castellan is not reading (%zu bytes queued); reports are dropped",
                    GetQueuedBytes());
        m_dropLogged = true;
        return false;
    }
    m_dropLogged = false;
    const std::size_t total = sizeof(ServerManage::ManagePacket) + dataLength;
    std::string packet(total, '\0');
    auto* m = reinterpret_cast<ServerManage::ManagePacket*>(packet.data());
    m->dwRunID = runID;
    m->usSubCommand = subCommand;
    m->usDataLen = static_cast<std::uint16_t>(dataLength);
    // With no data the pointer is not touched and may be null.
    if (dataLength != 0)
        std::memcpy(m->Data(), data, dataLength);
    // Wraps in place, so the header fields and data must be filled in before this.
    if (!PacketWrap::WrapCrypt(packet.data(), total, command, 0, 0))
        return false;
    if (m_outSent != 0 && m_outSent == m_out.size())
    {
        m_out.clear();
        m_outSent = 0;
    }
    if (m_tls)
    {
        if (!m_tls->WritePlain(packet.data(), packet.size()))
            return false;
        TakeWire();
    }
    else
        m_out += packet;
    Flush(m_lastNow);   // the time of the owner's latest call: close enough for a send
    return true;
}

// Sends until the queue is empty or the socket is full. The rest stays behind m_outSent, and
// AddPollFds then asks for POLLOUT to continue.
void CCastellanLink::Flush(Clock::time_point now)
{
    while (m_fd >= 0 && m_outSent < m_out.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would by default end the process.
        const ssize_t n = send(m_fd, m_out.data() + m_outSent, m_out.size() - m_outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Drop("send: " + ErrorText(errno), now);
            return;
        }
        // send may take only part of the bytes; the loop goes on from there.
        m_outSent += static_cast<std::size_t>(n);
    }
    if (m_outSent == m_out.size())
    {
        m_out.clear();
        m_outSent = 0;
    }
    else if (m_outSent > (1u << 20))
    {
        m_out.erase(0, m_outSent);
        m_outSent = 0;
    }
}
