#pragma once
// TLS on castellan's two ports: the certificate it presents, whom it trusts as agents, and
// whether the plain wire is still let in. Built from the --tls-* options at start; Reload reads
// the files again (a new revocation list, a renewed certificate) for the connections that
// follow, and keeps the current set when a file is bad. Start-up and the process thread.

#include <memory>
#include <string>

#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TransportSecurity.h"

struct CCastellanTlsOptions
{
    std::string certFile;
    std::string keyFile;
    std::string clientCAFile;
    // The farm CA's revocation list; empty: RevocationFileName beside the client CA, when it exists.
    std::string revocationFile;
    bool requireTls = false;

    // The file registrar's "tls revoke" writes beside the CA.
    static constexpr const char* RevocationFileName = "revoked.pem";

    bool Enabled() const { return !certFile.empty(); }
    // The revocation list in use: the one given, else the default beside the client CA if it
    // exists, else none.
    std::string EffectiveRevocationFile() const;
};

class CCastellanTls
{
public:
    explicit CCastellanTls(const CCastellanTlsOptions& options) : m_options(options) {}

    // Reads the files; false with one line for the operator in `error`.
    [[nodiscard]] bool Load(std::string& error);
    // Load again for new connections; on failure the current contexts stay.
    [[nodiscard]] bool Reload(std::string& error);

    // For the console and the agent policies (null before Load succeeded).
    const std::shared_ptr<CTransportSecurity>& GetConsoleSecurity() const { return m_console; }
    const std::shared_ptr<CTransportSecurity>& GetAgentSecurity() const { return m_agent; }
    // "TLS offered" / "TLS required" / "TLS required, agents by certificate" for the start line.
    std::string Describe() const;

private:
    bool MakeContexts(std::shared_ptr<const CTlsContext>& console, std::shared_ptr<const CTlsContext>& agent,
                      std::string& error) const;

    const CCastellanTlsOptions m_options;
    std::shared_ptr<CTransportSecurity> m_console;
    std::shared_ptr<CTransportSecurity> m_agent;
};
