#pragma once
// One client connection of the console's network: a non-blocking TCP socket with its readiness
// state, a send queue of wrapped packets and a receive block, and the event handler that turns
// the received bytes into packets. CSession is the common part; CTCPSession (TCPSession.h) adds
// the TCP operations. A session is created with a new handler, which it owns and deletes with
// itself; Open registers it with its manager, whose tear-down calls the handler's OnClose once
// and deletes the session when its entry is owned at that moment. Console network thread only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>

#include "ClientNet/MsgBlockQueue.h"
#include "ClientNet/NetworkMsgBlock.h"

namespace ClientNet
{
class CClientEventHandler;
class CSessionMgr;

// What a readiness check found on a session's socket, with the error code of each event
// (0 when fine): the stand-in of the platform's per-socket network-event record.
struct CNetworkEvents
{
    bool m_connect = false;
    bool m_read = false;
    bool m_write = false;
    bool m_close = false;
    int m_connectError = 0;
    int m_readError = 0;
    int m_writeError = 0;
    int m_closeError = 0;

    bool Any() const { return m_connect || m_read || m_write || m_close; }
};

// Outcomes OnOpen may report besides the system's connect errors (which are all below 0x10000).
// The handshake of a TLS session failed, or castellan's certificate was refused (a CA that did not
// issue it, a name it does not carry, a fingerprint that is not the pin); the session says why.
constexpr int ErrorTlsRefused = 0x10001;
// A TLS session without a CA or a pin: the handshake is done, but nothing is sent until the
// operator has trusted the certificate's fingerprint (the session is closed meanwhile).
constexpr int ErrorCertificateNotTrusted = 0x10002;

class CSession
{
public:
    enum StateFlag : unsigned
    {
        CONNECTED = 1u << 0,
        SEND_SHUTDOWN = 1u << 1,
        CLOSED = 1u << 2,
    };
    static constexpr unsigned DefaultMaxSends = 20;
    static constexpr unsigned DefaultMaxRecvs = 20;
    static constexpr unsigned DrainMaxRecvs = 1000;   // after the peer closed
    static constexpr std::size_t ReceiveBlockSize = 65535;

    // The manager must outlive the session; the session takes ownership of handler.
    CSession(CSessionMgr& manager, CClientEventHandler* handler);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // A block of size bytes for a packet to send, carrying the peer address; only while the
    // socket is open and connected, null otherwise.
    virtual CNetworkMsgBlock* AllocSendBlock(std::size_t size);
    // Adopts an already connected socket (not used by the console).
    virtual int Open(const sockaddr_in& address, int connectedSocket) = 0;
    // Starts a connect to address; the result arrives through the handler's OnOpen.
    virtual int Open(const sockaddr_in& address) = 0;
    virtual int Recv() = 0;
    virtual int Send() = 0;
    // The connect completed without an error: true when a handshake follows and OnOpen waits for
    // its outcome (TLS), false when the connection is open now.
    virtual bool BeginHandshake() { return false; }
    // Once per manager pass, after the events: time limits of the session's own. -1 tears the
    // session down.
    virtual int OnPass() { return 0; }
    // Bytes wait to be written to the socket.
    virtual bool HasPendingOutput() const { return !m_sendQueue.IsEmpty(); }

    // True when the session has a handler, a readiness state and a receive buffer.
    bool IsValid() const;
    // Sends what is queued as far as the peer takes it without waiting, shuts the send side
    // down and closes the socket. 0, or -1 when closing failed.
    int Close();
    // Appends a wrapped block to the send queue; it goes out at the latest during the next
    // HandleEvents. Takes the block.
    void SendPending(CNetworkMsgBlock* block);
    // Returns a block to the manager's pool.
    void FreeBlock(CNetworkMsgBlock* block);

    // Zero-time-out readiness check of the socket: 1 when something happened, 0 when nothing
    // did (or no socket is open), -1 when the check itself failed (errno holds why).
    int WaitEvents();
    // What the last WaitEvents found, with the error codes. False when they cannot be read
    // (errno holds why).
    bool EnumNetworkEvents(CNetworkEvents& events);

    bool IsSocketOpen() const { return m_socket >= 0; }
    bool IsConnected() const { return IsSocketOpen() && (m_flags & CONNECTED) != 0; }
    unsigned GetFlags() const { return m_flags; }
    void SetConnected() { m_flags |= CONNECTED; }
    bool IsPeerClosed() const { return m_peerClosed; }
    void SetMaxRecvs(unsigned count) { m_maxRecvs = count; }
    unsigned GetMaxRecvs() const { return m_maxRecvs; }
    const sockaddr_in& GetPeerAddress() const { return m_address; }
    socklen_t GetPeerAddressLength() const { return m_addressLength; }
    CClientEventHandler* GetHandler() const { return m_handler.get(); }
    CSessionMgr& GetManager() const { return m_manager; }
    std::uint32_t GetSendQueueCount() const { return m_sendQueue.GetCount(); }

protected:
    CSessionMgr& m_manager;
    std::unique_ptr<CClientEventHandler> m_handler;
    int m_socket = -1;
    bool m_readinessValid = false; // the stand-in of the event object exists
    unsigned m_flags = 0;
    unsigned m_maxSends = DefaultMaxSends;
    unsigned m_maxRecvs = DefaultMaxRecvs;
    sockaddr_in m_address{};
    socklen_t m_addressLength = 0;
    CMsgBlockQueue m_sendQueue;
    CNetworkMsgBlock m_receiveBlock;
    bool m_peerClosed = false;
    short m_readyEvents = 0;       // what the last WaitEvents saw
    int m_pendingConnectError = -1; // a connect that finished inside Open, reported at the next pass
    std::size_t m_lastSendBytes = 0; // bytes written by the last Send call
};
} // namespace ClientNet
