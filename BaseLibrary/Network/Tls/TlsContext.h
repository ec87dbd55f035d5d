#pragma once
// The TLS settings one side of the suite's connections works with: certificates, keys, whom it
// trusts and how. Made once from files (a bad file is said in `error`, one line for the
// operator) and shared by every connection that side makes or accepts; SSL_new on it is safe from
// any thread. TLS 1.2 is the lowest version either side speaks.

#include <memory>
#include <string>

#include <openssl/types.h>

// What a listening side presents and whom it lets in.
struct CTlsServerSetup
{
    std::string certFile;        // PEM: the certificate, then any intermediate ones
    std::string keyFile;         // PEM: its private key
    // Optional: peers must present a certificate issued by this CA (PEM); without it no
    // certificate is asked for.
    std::string clientCAFile;
    // Optional, only with clientCAFile: the CA's revocation list (PEM); a revoked peer is refused.
    std::string revocationFile;
};

// What a connecting side trusts, and what it presents.
struct CTlsClientSetup
{
    // Exactly one of the two: a CA file that issued the server's certificate, or the server
    // certificate's pinned fingerprint ("SHA256:" and 64 hex digits). Neither: the certificate is
    // not checked by the handshake and the caller decides on its fingerprint (first contact).
    std::string caFile;
    std::string fingerprint;
    // Optional: the certificate and key presented to a server that asks for one.
    std::string certFile;
    std::string keyFile;
};

class CTlsContext
{
public:
    [[nodiscard]] static std::unique_ptr<CTlsContext> ForServer(const CTlsServerSetup& setup, std::string& error);
    [[nodiscard]] static std::unique_ptr<CTlsContext> ForClient(const CTlsClientSetup& setup, std::string& error);
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    SSL_CTX* Get() const { return m_context; }
    bool IsServer() const { return m_server; }
    // Server: peers must present a valid certificate.
    bool RequiresPeerCertificate() const { return m_requirePeerCertificate; }
    // Client: the pinned fingerprint in canonical form (lower case), empty when none.
    const std::string& GetPinnedFingerprint() const { return m_pin; }
    // Client: neither a CA nor a pin; the handshake accepts any certificate and the caller must
    // decide whether to trust it before sending anything.
    bool IsUnverified() const { return !m_server && !m_caVerified && m_pin.empty(); }

private:
    CTlsContext(SSL_CTX* context, bool server) : m_context(context), m_server(server) {}

    SSL_CTX* m_context;   // owned
    bool m_server;
    bool m_requirePeerCertificate = false;
    bool m_caVerified = false;
    std::string m_pin;
};

// The text of the last OpenSSL error (and clears the queue); `fallback` when there is none.
std::string TlsErrorText(const char* fallback);
