#pragma once
// The farm's own certificate authority in one directory: the CA, castellan's certificate, one
// certificate per agent (named for its machine's address) and the revocation list castellan
// checks agents against. Keys are EC P-256, written readable by their owner only (0600); a file
// is replaced only whole (written beside it, then renamed). The file names are fixed, so that
// operators and the programs' options can name them:
//
//     farm-ca.key  farm-ca.pem          the CA (its key never leaves the directory)
//     castellan.key  castellan.pem      castellan's key and certificate (--tls-key, --tls-cert)
//     agent-<ADDRESS>.key  agent-<ADDRESS>.pem   one agent's (bailiff's KeyFile, CertFile)
//     revoked.pem                        the CA's revocation list (castellan: beside --tls-client-ca)
//
// One thread; the directory must not be changed by two of these at once.

#include <chrono>
#include <string>
#include <vector>

// When a certificate is valid, relative to now (tests make expired ones).
struct CCertificateValidity
{
    std::chrono::seconds notBefore{-3600};   // an hour back, for clocks a little behind
    std::chrono::seconds notAfter{std::chrono::hours(24) * 825};
};

class CFarmCertificates
{
public:
    static constexpr const char* CAKeyFile = "farm-ca.key";
    static constexpr const char* CACertFile = "farm-ca.pem";
    static constexpr const char* CastellanKeyFile = "castellan.key";
    static constexpr const char* CastellanCertFile = "castellan.pem";
    static constexpr const char* RevocationFile = "revoked.pem";
    static std::string AgentKeyFile(const std::string& address) { return "agent-" + address + ".key"; }
    static std::string AgentCertFile(const std::string& address) { return "agent-" + address + ".pem"; }

    static constexpr int CAValidDays = 3650;
    static constexpr int LeafValidDays = 825;

    using Validity = CCertificateValidity;

    explicit CFarmCertificates(std::string directory) : m_directory(std::move(directory)) {}

    // Makes the directory (0700) and the CA with an empty revocation list when there is no CA
    // yet, then (again) castellan's certificate for `names`: dotted addresses become IP entries,
    // anything else DNS names. `created` says whether the CA was new. False with one line in
    // `error`; nothing half-written is left in place.
    bool Init(const std::vector<std::string>& names, bool& created, std::string& error);
    // (Re)issues the certificate of the agent at the dotted `address`, which is its identity.
    bool IssueAgent(const std::string& address, std::string& error, const Validity& validity = Validity());
    // Adds the agent certificate now in the directory for `address` to the revocation list.
    // `already` is set when it was listed before (nothing changes then).
    bool Revoke(const std::string& address, bool& already, std::string& error);

    // What one agent needs on its machine, written into `targetDirectory` under the names its setup
    // file gives (AgentBundle*): the CA certificate, the agent's certificate and its key (0600).
    static constexpr const char* AgentBundleCA = "farm-ca.pem";
    static constexpr const char* AgentBundleCert = "agent.pem";
    static constexpr const char* AgentBundleKey = "agent.key";
    bool ExportAgent(const std::string& address, const std::string& targetDirectory, std::string& error) const;

    std::string PathOf(const std::string& name) const;

private:
    std::string m_directory;
};
