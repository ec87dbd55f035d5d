#pragma once
// What a listening port offers besides the plain packet wire: TLS on the same port, told apart by
// the first byte a new connection sends. Shared by the port's session policy and its sessions;
// the certificate context can be replaced while connections come in (a reload re-reads the
// revocation list), and each new connection takes the context current at its first byte.
// Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class CTlsContext;

// What the first byte of a connection says about its wire.
enum class FirstByte : std::uint8_t
{
    PlainPacket,   // the packet start byte (0xFF): the plain packet wire
    TlsHandshake,  // a TLS handshake record (0x16): a ClientHello follows
    Other,         // neither; the packet parser decides (and refuses it)
};
constexpr FirstByte ClassifyFirstByte(std::uint8_t byte)
{
    return byte == 0xFF ? FirstByte::PlainPacket : byte == 0x16 ? FirstByte::TlsHandshake : FirstByte::Other;
}

class CTransportSecurity
{
public:
    struct Settings
    {
        // Connections on the plain wire are closed (one line per refused peer, folded).
        bool requireTls = false;
        // A peer that presents a certificate must have the connecting address among its
        // subject alternative names (agents are known by their address).
        bool peerMustNameAddress = false;
        // The session's dispatch hears of the connection only once its wire is settled (and, on
        // TLS, the handshake and the identity check passed), not at accept.
        bool connectWhenSecured = false;
        // A connection that has sent nothing this long is taken as a plain peer that waits for
        // the server to speak first (a TLS client always speaks first); with requireTls it is
        // refused as one.
        std::chrono::milliseconds plainAfterSilence{2000};
        // The sniff and the handshake together end within this time, else the connection closes.
        std::chrono::milliseconds handshakeTimeout{30000};
    };

    CTransportSecurity(std::shared_ptr<const CTlsContext> context, const Settings& settings)
        : m_settings(settings), m_context(std::move(context))
    {
    }
    CTransportSecurity(const CTransportSecurity&) = delete;
    CTransportSecurity& operator=(const CTransportSecurity&) = delete;

    const Settings& GetSettings() const { return m_settings; }
    std::shared_ptr<const CTlsContext> GetContext() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_context;
    }
    // Connections from now on use `context`; established ones keep theirs, but a peer whose
    // certificate `context` no longer accepts (revoked, expired, of another CA) is closed at its
    // session's next pass.
    void SetContext(std::shared_ptr<const CTlsContext> context)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_context = std::move(context);
        m_generation.fetch_add(1, std::memory_order_release);
    }
    // Counts the SetContext calls: a session compares it with the one its peer was checked at.
    unsigned GetGeneration() const { return m_generation.load(std::memory_order_acquire); }

private:
    const Settings m_settings;
    mutable std::mutex m_lock;   // guards m_context
    std::shared_ptr<const CTlsContext> m_context;
    std::atomic<unsigned> m_generation{0};
};
