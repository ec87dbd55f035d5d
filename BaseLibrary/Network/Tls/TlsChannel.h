#pragma once
// One TLS connection over memory buffers: the owner hands in the bytes it read from the socket
// (Feed), takes out what must be written to it (TakeWire), and exchanges plain bytes with
// ReadPlain and WritePlain. Nothing here touches a socket or waits, so a handshake never holds a
// thread: the engine's workers and the poll-driven clients move the bytes in their own loops.
// Not thread-safe: the owner serializes every call (the engine under the session lock).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

class CTlsContext;

class CTlsChannel
{
public:
    enum class Status
    {
        Handshaking,
        Open,
        Failed,   // GetError says why; the connection is to be closed
    };

    // The accepting side, on a server context. Null with `error` when memory ran out.
    [[nodiscard]] static std::unique_ptr<CTlsChannel> Accept(const CTlsContext& context, std::string& error);
    // The connecting side, on a client context. A context that verifies with a CA also requires
    // the server's certificate to name `peerName` (a dotted address or a host name); a pinned
    // context requires the certificate's fingerprint to be the pin. The ClientHello is waiting in
    // TakeWire at once.
    [[nodiscard]] static std::unique_ptr<CTlsChannel> Connect(const CTlsContext& context, const std::string& peerName,
                                                              std::string& error);
    ~CTlsChannel();
    CTlsChannel(const CTlsChannel&) = delete;
    CTlsChannel& operator=(const CTlsChannel&) = delete;

    // Bytes read from the socket; advances the handshake. The status afterwards.
    Status Feed(const void* data, std::size_t length);
    // Up to `capacity` plain bytes received (0: none yet, or the channel failed).
    std::size_t ReadPlain(void* out, std::size_t capacity);
    // Plain bytes to send, taken whole; only once Open (false otherwise or on failure).
    bool WritePlain(const void* data, std::size_t length);
    // Where the bytes for the socket go as they are made, instead of waiting for TakeWire (one
    // copy fewer): `sink(context, data, length)`, called from inside WritePlain, Feed and the
    // handshake. Set before anything is fed or written.
    using WireSink = void (*)(void* context, const char* data, std::size_t length);
    void SetWireSink(WireSink sink, void* context) { m_outBytes.SetSink(sink, context); }
    // Bytes waiting to be written to the socket.
    std::size_t PendingWire() const;
    // Takes up to `capacity` of them.
    std::size_t TakeWire(void* out, std::size_t capacity);

    Status GetStatus() const { return m_status; }
    bool IsOpen() const { return m_status == Status::Open; }
    const std::string& GetError() const { return m_error; }
    // The peer said it closes (close_notify).
    bool IsPeerClosed() const { return m_peerClosed; }

    // Once the handshake is done: the peer certificate's fingerprint (empty without one), the
    // protocol version ("TLSv1.3") and whether the certificate names `dotted` as an IP address
    // in its subject alternative names.
    const std::string& GetPeerFingerprint() const { return m_peerFingerprint; }
    const char* GetVersion() const;
    bool PeerNamesAddress(const char* dotted) const;
    // Once open, on the accepting side: whether `context` (a newer set of the same side's files)
    // still accepts the certificate the peer presented (chain, validity, revocation list); false
    // with the reason in `why`. True when the peer presented none or `context` asks for none.
    bool PeerStillTrusted(const CTlsContext& context, std::string& why) const;

    // Bytes between the socket side and the TLS engine, one direction: appended at the end, taken
    // from the front, the storage kept from record to record.
    class CByteQueue
    {
    public:
        void Append(const void* data, std::size_t length);
        std::size_t Take(void* out, std::size_t capacity);
        std::size_t Size() const { return m_bytes.size() - m_taken; }
        // With a sink, appended bytes go to it and the queue stays empty.
        void SetSink(WireSink sink, void* context)
        {
            m_sink = sink;
            m_sinkContext = context;
        }

    private:
        std::vector<char> m_bytes;
        std::size_t m_taken = 0;
        WireSink m_sink = nullptr;
        void* m_sinkContext = nullptr;
    };

private:
    CTlsChannel(SSL* ssl, bool client, std::string pin);
    static std::unique_ptr<CTlsChannel> Make(const CTlsContext& context, bool client, std::string& error);
    void Fail(const std::string& why);
    void Advance();
    // What the last call's result means: a wait for more bytes, or a failure (recorded).
    void Check(int result, const char* during);

    // The two ends of the TLS engine (its BIOs refer to them; SSL_free in the destructor runs
    // before they go).
    CByteQueue m_inBytes;    // what the peer sent, not yet processed
    CByteQueue m_outBytes;   // what goes to the peer, not yet taken
    SSL* m_ssl;
    bool m_client;
    std::string m_pin;
    Status m_status = Status::Handshaking;
    std::string m_error;
    std::string m_peerFingerprint;
    bool m_peerClosed = false;
};
