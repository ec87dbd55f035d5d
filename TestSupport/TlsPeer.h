/*
 * Puts a TLS channel between a peer's packet code and its socket by overriding the two virtual
 * transport calls, so packet building and unwrapping stay unchanged. Outgoing bytes go through
 * WritePlain and FlushWire to the socket; incoming ones go from the socket through Feed to
 * ReadPlain. Connect comes first, then StartTls, and only then packets.
 */
#pragma once
// A wire stand-in (CFakeConsole, CFakeAgent, CWirePeer) that speaks TLS to castellan: the same
// packets inside TLS records. Header-only; a test using it also links BaseLibrary_Network_Tls.
// One thread; every wait is bounded.

#include <chrono>
#include <memory>
#include <string>

#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "TestSupport/WirePeer.h"

namespace ZirTest
{
// TPeer must supply Socket() and virtual SendRaw and RecvBytes with these signatures, or the
// overrides do not compile.
template <class TPeer>
class CTlsPeer : public TPeer
{
public:
    // After Connect: the handshake, bounded by timeoutMs. False with the reason in GetTlsError.
    bool StartTls(const CTlsContext& context, const std::string& peerName, int timeoutMs = 5000)
    {
        m_channel = CTlsChannel::Connect(context, peerName, m_error);
        if (!m_channel)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_channel->GetStatus() == CTlsChannel::Status::Handshaking)
        {
            // Handshake bytes produced so far must leave before the wait below, or both ends would
            // wait for each other.
            if (!FlushWire())
                return Failed("send failed during the handshake");
            // Recomputed on each pass so that all reads share one deadline: with 5000 ms allowed
            // and 1200 spent, the next read waits at most 3800.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return Failed("handshake timed out");
            char chunk[16384];
            const int n = this->Socket().RecvSome(chunk, sizeof(chunk), left);
            if (n == 0)
                return Failed("castellan closed the connection during the handshake");
            if (n > 0)
                m_channel->Feed(chunk, static_cast<std::size_t>(n));
        }
        (void)FlushWire();
        // The loop also ends when the handshake fails, so leaving it does not yet mean success.
        if (!m_channel->IsOpen())
            return Failed(m_channel->GetError());
        return true;
    }
    const std::string& GetTlsError() const { return m_error; }
    // Needs the channel that StartTls creates.
    const std::string& GetPeerFingerprint() const { return m_channel->GetPeerFingerprint(); }

    bool SendRaw(const std::string& bytes) override
    {
        // Without a channel this returns false, so packets never go out in plain text.
        return m_channel && m_channel->WritePlain(bytes.data(), bytes.size()) && FlushWire();
    }

protected:
    int RecvBytes(char* buffer, std::size_t capacity, int timeoutMs) override
    {
        if (!m_channel)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            // Decrypted bytes are handed out before the closed check and the socket wait, so data
            // left from an earlier Feed is neither lost nor delayed.
            if (const std::size_t got = m_channel->ReadPlain(buffer, capacity))
                return static_cast<int>(got);
            if (!m_channel->IsOpen() || m_channel->IsPeerClosed())
            {
                m_error = m_channel->GetError();
                return -1;
            }
            (void)FlushWire();
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return -1;
            char chunk[16384];
            const int n = this->Socket().RecvSome(chunk, sizeof(chunk), left);
            if (n <= 0)
                return n;
            m_channel->Feed(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    bool FlushWire()
    {
        char chunk[16384];
        // Loops until the channel has nothing left to send; 40000 pending bytes take at least
        // three passes of up to 16384.
        while (const std::size_t n = m_channel->TakeWire(chunk, sizeof(chunk)))
            if (!this->Socket().SendAll(chunk, n, 3000))
                return false;
        return true;
    }
    bool Failed(const std::string& why)
    {
        m_error = why;
        return false;
    }

    // Null until StartTls; Connect does not reset it, so a new connection needs StartTls again.
    std::unique_ptr<CTlsChannel> m_channel;
    std::string m_error;
};
} // namespace ZirTest
