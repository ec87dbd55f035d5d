#pragma once
// One TCP connection of the engine: its socket, a 32768-byte receive buffer, a queue of buffers
// waiting to be sent and its packet dispatch. Completions run on worker threads; the dispatch's
// events (connected, packets, disconnected) are delivered on the process thread by the session
// manager's passes. Sessions come from the CSessionMgr pool and never free themselves: once
// closed and idle, a pass eliminates them.
//
// A session of a policy with transport security looks at the first byte its peer sends: the
// packet start byte keeps the plain wire, a TLS handshake record makes it a TLS connection whose
// records carry the same packets (the dispatch sees plain bytes either way). Handshakes advance
// inside the receive completions and the passes; nothing waits for the peer.
//
// Any thread may call SendPending, FlushSend, CloseSession, AddRef, Release and the observers.
// The session lock is never held while the dispatch is called. Lock order: session manager's
// processing lock, then a session's lock.

#include <cstdint>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "BaseLibrary/Network/Buffer/BufferQueue.h"
#include "BaseLibrary/Network/IOCP/CompletionHandler.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Pattern/RefPtr.h"

class CBuffer;
class COverlapped;
class CSendSink;
class CSession;
class CPacketDispatch;
class CSessionPolicy;
class CSessionMgr;
class CSocket;
class CTlsChannel;
class CTransportSecurity;

// What a session without a socket sends goes here instead (tests only).
class CSendSink
{
public:
    virtual ~CSendSink() = default;
    // Takes the buffer (the sink releases it). Called under the session's lock.
    virtual void Take(CSession& session, CBuffer* buffer) = 0;
};

class CSession : private CReadableTarget
{
public:
    static constexpr std::size_t RecvBufferSize = 32768;
    // A peer that lets this much pile up in its send queue is too slow to keep: the push that
    // would reach it closes the session.
    static constexpr std::uint32_t SendQueueLimit = 32u * 1024 * 1024;
    static constexpr std::size_t StatisticsSize = 1024;
    // At most this many queued buffers leave in one gathered write.
    static constexpr int MaxGatheredBuffers = 64;
    // On TLS: plain bytes sealed into one record at most, and enciphered bytes kept ready
    // for the socket at most (the rest waits in the send queue, under its limit).
    static constexpr std::size_t TlsRecordPlainSize = 16384;
    static constexpr std::size_t TlsWireQueueTarget = 256 * 1024;

    // How the connection's bytes travel.
    enum class Wire : std::uint8_t
    {
        Plain,       // packets as they are
        Undecided,   // TLS is offered and the peer has not sent its first byte yet
        Tls,         // packets inside TLS records
    };

    enum ConnectState : std::uint8_t { CONNECTED = 0, DISCONNECTED = 1 };
    enum Flag : std::uint8_t
    {
        FLAG_CONNECT_EVENT = 0x01,      // Connected() delivered
        FLAG_DISCONNECT_EVENT = 0x02,   // Disconnected() delivered
        FLAG_PEER_CLOSED = 0x04,        // the peer ended the connection (not this side)
        FLAG_SOCKET_CLOSED = 0x08,      // the session closed its socket
    };

    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Queues `buffer` (the session owns it from now on) for sending at the next pass or send
    // completion. False when the socket is closed or the queue is over its limit (the session is
    // then closed as a slow peer); the buffer then stays with the caller, who releases it.
    [[nodiscard]] bool SendPending(CBuffer* buffer);
    // The same from a holder: emptied when the session took the buffer, left holding it (to
    // release it when it goes) when refused.
    [[nodiscard]] bool SendPending(CBufferPtr& buffer)
    {
        if (!SendPending(buffer.get()))
            return false;
        (void)buffer.release();
        return true;
    }
    // Starts the next send now instead of at the next pass. False when starting it failed.
    // Called from the session's own dispatch during its pass, it leaves the send to the end of
    // that pass, where everything queued leaves in one gathered write.
    bool FlushSend();
    // While held, nothing queued leaves (queuing goes on, under the queue limit); a dispatch
    // holds its answers until what they acknowledge is on disk. Releasing lets the queue go at
    // the end of the current pass, or at once outside one.
    void HoldSends(bool held);
    bool AreSendsHeld() const;
    // Closes the connection; the disconnect event follows at the next pass.
    void CloseSession();

    // For tests that feed a dispatch in the test's own thread: a session with no socket hands
    // every buffer it is given to `sink` (which takes it) until the session is closed, instead
    // of refusing it. Null: refused, as without the sink. The sink must outlive the session;
    // set before the session is shared.
    void SetSendSink(CSendSink* sink);

    // References held outside the session's own processing keep a closed session in the list.
    long AddRef();
    long Release();

    // Peer address: the in-memory value of the network-order IPv4 address (lowest-order byte =
    // first dotted component) and its dotted text.
    std::uint32_t GetRemoteAddr() const { return m_remoteAddr.GetAddr(); }
    const char* GetRemoteAddrText() const { return m_remoteAddrText; }
    const CINETAddr& GetRemoteINETAddr() const { return m_remoteAddr; }
    const CINETAddr& GetLocalINETAddr() const { return m_localAddr; }

    CSessionPolicy& GetPolicy() { return m_policy; }
    CPacketDispatch* GetDispatch() { return m_dispatch; }

    // Observers (under the lock).
    bool IsConnected() const;
    ConnectState GetState() const;
    std::uint8_t GetFlags() const;
    long GetRefCount() const;
    std::uint32_t GetTotalReceived() const;
    std::uint32_t GetTotalSendCompleted() const;
    std::size_t GetSendQueueCount() const;
    Wire GetWire() const;
    // The TLS handshake is done and the peer passed the checks (false on the plain wire).
    bool IsSecured() const;
    // The statistics text ("[m_hSocket:0x...]...") into `text` of `size` bytes; its length.
    int GetStatistics(char* text, std::size_t size) const;
    static const char* GetStateText(int state);

    // ---- engine-internal (listener, engine, overlapped records, session manager) ----

    // The session now owns `socket` (open, created on the engine's port).
    void SetSocket(CSocket* socket, const CINETAddr& remote, const CINETAddr& local);
    bool HasRecvBuffer() const { return m_recvBuffer != nullptr; }
    // Starts receiving (takes the lock): the socket joins the readable set of its shard of
    // `port`, and stays in it until it closes.
    bool StartRecv(CCompletionHandler& port);
    // Receive completion: parses, and on success goes on receiving. Worker threads.
    bool Dispatch(std::uint32_t bytes, int error = 0);
    // Send completion of `overlapped` (which holds the buffer). Worker threads.
    void SendCompleted(bool result, std::uint32_t bytes, int error = 0, COverlapped* overlapped = nullptr);
    // One processing pass; false when the session is to be eliminated. Process thread.
    bool Process();

private:
    friend class CSessionMgr;
    explicit CSession(CSessionPolicy& policy);   // takes a policy reference
    ~CSession();

    // All below: caller holds m_lock.
    // Counts the one receive as outstanding; the first call puts the socket in its shard's
    // readable set (level-triggered, so nothing is posted again per packet).
    bool InternalRecv();
    // The shard found bytes (or the peer's close): one receive call takes what the socket
    // holds, then Dispatch. The shard's worker.
    void OnReadable() override;
    bool SendNext();
    bool InternalSend(CBuffer* buffer, bool continuation = false);
    void* SocketPtr() const;
    void InternalCloseSocket();
    int FormatStatistics(char* text, std::size_t size) const;
    // Transport security; all with m_lock held unless noted.
    // The first byte decides the wire; false when the connection is refused.
    bool DecideWire();
    // Receive completion on TLS (lock not held on entry): deciphers and parses.
    bool ReceiveSecured();
    // After the handshake: the identity checks of the policy; false (logged) when they fail.
    bool CheckPeer();
    // Plain bytes of the send queue into TLS records, and the records into the wire queue.
    bool SealPending();
    bool MoveWire();
    // The channel's wire sink: enciphered bytes into m_wireTail.
    static void TakeRecords(void* session, const char* data, std::size_t length);
    // The dispatch may hear of the connection (the wire is settled as the policy wants).
    bool TransportReady() const;
    // Process thread: the silent peer taken as plain, the handshake that took too long.
    void CheckTransportTimers();
    // Process thread: after the port's certificate files were reloaded, a peer whose certificate
    // the new files no longer accept (revoked, expired) is closed.
    void RecheckPeer();

    mutable std::recursive_mutex m_lock;   // guards every field below unless noted

    // constant after construction (the addresses from SetSocket, before the session is shared)
    const CRefPtr<CSessionPolicy> m_policyHold;   // the session's reference on its policy
    CSessionPolicy& m_policy;
    CPacketDispatch* m_dispatch = nullptr;
    CINETAddr m_remoteAddr;
    CINETAddr m_localAddr;
    char m_remoteAddrText[CINETAddr::TextSize] = "0.0.0.0";

    CSocket* m_hSocket = nullptr;   // the object stays until destruction; closed is in m_flags
    CSendSink* m_sendSink = nullptr;   // sessions without a socket only (tests)
    bool m_socketOpen = false;
    // Used without the lock by the one outstanding receive (and the pass that eliminates).
    CBufferPtr m_recvBuffer;
    // The port whose readable set the socket is in (m_recvWatched), from StartRecv; while
    // m_receiving, OnReadable's receive is under way and ends through Dispatch.
    CCompletionHandler* m_port = nullptr;
    bool m_recvWatched = false;
    bool m_receiving = false;
    CBufferQueue m_sendQueue;

    std::uint32_t m_dwRecvPending = 0;
    std::uint32_t m_dwSendPending = 0;
    long m_nRefCount = 0;
    std::uint32_t m_dwTotalReceived = 0;
    std::uint32_t m_dwTotalSendPending = 0;
    std::uint32_t m_dwTotalSendCompleted = 0;
    std::time_t m_connectTime = 0;
    std::time_t m_disconnectTime = 0;
    ConnectState m_state = CONNECTED;
    std::uint8_t m_flags = 0;
    std::thread::id m_passThread;   // the thread running this session's dispatch, while it runs
    bool m_sendsHeld = false;
    int m_lastError = 0;

    std::shared_ptr<CTransportSecurity> m_security;   // from the policy; null: plain only
    Wire m_wire = Wire::Plain;
    bool m_peerChecked = false;
    // The security's generation whose context the peer's certificate was last accepted by.
    unsigned m_trustGeneration = 0;
    std::chrono::steady_clock::time_point m_acceptedAt{};
    std::unique_ptr<CTlsChannel> m_tls;
    // Deciphered bytes not yet parsed; used by the one outstanding receive only (like m_recvBuffer).
    CBufferPtr m_plainBuffer;
    // Enciphered bytes waiting for the socket (TLS only; m_sendQueue holds the plain packets).
    CBufferQueue m_wireQueue;
    // The records the channel is making go straight into this buffer (its wire sink); MoveWire
    // queues it. m_wireLost: a buffer for them could not be had (the session closes).
    CBufferPtr m_wireTail;
    bool m_wireLost = false;
};
