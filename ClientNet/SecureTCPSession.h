#pragma once
// A console session over TLS: the TCP session's non-blocking socket and poll-driven passes, with
// the packets inside TLS records. Once the connect is done the handshake runs in the following
// passes (never waiting on the socket); OnOpen comes after it: 0 once castellan's certificate
// passed the context's check, ErrorTlsRefused when the handshake failed or the certificate was
// refused (GetTlsError says why), ErrorCertificateNotTrusted when the context neither verifies
// nor pins and the operator has to decide on GetPeerFingerprint first (the session then closes
// without having sent a byte of a packet). Console network thread only.

#include <chrono>
#include <memory>
#include <string>

#include "ClientNet/TCPSession.h"

class CTlsChannel;
class CTlsContext;

namespace ClientNet
{
class CSecureTCPSession : public CTCPSession
{
public:
    static constexpr std::chrono::seconds HandshakeTimeout{10};
    // Enciphered bytes kept for the socket at most; further packets wait in the send queue.
    static constexpr std::size_t WireLimit = 256 * 1024;

    // `peerName`: the address (or name) dialled, which a CA-verified certificate must carry.
    CSecureTCPSession(CSessionMgr& manager, CClientEventHandler* handler, std::shared_ptr<const CTlsContext> context,
                      std::string peerName);
    ~CSecureTCPSession() override;

    int Recv() override;
    int Send() override;
    bool BeginHandshake() override;
    int OnPass() override;
    bool HasPendingOutput() const override;

    const std::string& GetTlsError() const { return m_error; }
    // Castellan's certificate fingerprint ("SHA256:..."), once the handshake got that far.
    const std::string& GetPeerFingerprint() const { return m_fingerprint; }

private:
    // Hands OnOpen its outcome, once.
    void Finish(int error, const std::string& why = std::string());
    // The channel's output to the socket, as far as it takes it; false on a socket error.
    bool Flush();
    // After bytes were fed in: the handshake's end, then the plain bytes to the handler. -1 when
    // the session is to be torn down.
    int AfterFeed();

    std::shared_ptr<const CTlsContext> m_context;
    std::string m_peerName;
    std::unique_ptr<CTlsChannel> m_channel;
    std::string m_wire;            // enciphered bytes not yet taken by the socket
    std::size_t m_wireSent = 0;
    bool m_opened = false;         // OnOpen delivered
    std::chrono::steady_clock::time_point m_deadline{};
    std::string m_error;
    std::string m_fingerprint;
};
} // namespace ClientNet
