/*
 * Runs a small X.509 certificate authority with OpenSSL, whose whole state is the PEM files in one
 * directory; the object itself holds only that path. Init makes or reloads the CA and must have
 * succeeded before agents can be issued or revoked, since both begin by reading the CA's key and
 * certificate from disk. Exporting in turn needs the files that issuing an agent leaves behind.
 * Certificates are built and signed in MakeCert, revocation lists are signed in SignList, and
 * output goes through WriteFile. Failures come back as false or a null pointer, with the text in
 * `error` set by the step that knows the reason.
 */
#include "BaseLibrary/Network/Tls/FarmCertificates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "BaseLibrary/Network/Tls/TlsContext.h"

namespace
{
// These deleters let the early returns below drop half-built OpenSSL objects without cleanup code
// of their own.
struct FreeKey { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct FreeCert { void operator()(X509* p) const { X509_free(p); } };
struct FreeList { void operator()(X509_CRL* p) const { X509_CRL_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;
using List = std::unique_ptr<X509_CRL, FreeList>;

bool IsDotted(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Writes `write`'s output to `path` whole: into a new file beside it with `mode`, then renamed.
template <class Write>
bool WriteFile(const std::string& path, mode_t mode, Write write, std::string& error)
{
    // The new file sits in the same directory because rename replaces a file in one step only
    // within one filesystem. A leftover from an interrupted run is removed first, or O_EXCL below
    // would refuse to create it.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // The mode is given at creation, so a key is at no moment readable more widely than 0600; a
    // umask can only take bits away, and fchmod then restores them.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
    {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    (void)::fchmod(fd, mode);   // whatever the umask
    // From here the stream owns the descriptor: fclose closes both. Only when fdopen fails does
    // the descriptor need its own close.
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr)
    {
        ::close(fd);
        ::unlink(temporary.c_str());
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = write(file);
    // The order matters: fflush hands stdio's buffer to the kernel, then fsync puts it on disk,
    // while the descriptor is still open. Done before the rename, this keeps a crash from leaving
    // the final name on a file without its contents.
    const bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
    std::fclose(file);
    // The rename is tried only after a complete write, so on failure the earlier file at `path` is
    // still there unchanged.
    if (!written || !flushed || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        error = path + ": cannot be written (" + (written ? std::string(std::strerror(errno)) : TlsErrorText("PEM write")) + ")";
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The null cipher writes the key unencrypted, so the 0600 mode is what keeps it private.
bool WriteKey(const std::string& path, EVP_PKEY* key, std::string& error)
{
    return WriteFile(path, 0600, [key](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                     error);
}

bool WriteCert(const std::string& path, X509* cert, std::string& error)
{
    return WriteFile(path, 0644, [cert](FILE* f) { return PEM_write_X509(f, cert) == 1; }, error);
}

bool WriteList(const std::string& path, X509_CRL* list, std::string& error)
{
    return WriteFile(path, 0644, [list](FILE* f) { return PEM_write_X509_CRL(f, list) == 1; }, error);
}

// Null when generation fails; callers test for that before they pass the key to MakeCert.
Key NewKey()
{
    return Key(EVP_EC_gen("P-256"));
}

Key ReadKey(const std::string& path, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
    {
        error = path + ": " + std::strerror(errno) + " (run registrar tls init first)";
        return nullptr;
    }
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key)
        error = path + ": not a PEM private key (" + TlsErrorText("unreadable") + ")";
    return key;
}

Cert ReadCert(const std::string& path, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
    {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!cert)
        error = path + ": not a PEM certificate (" + TlsErrorText("unreadable") + ")";
    return cert;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:FALSE". The context supplies
// what some values are computed from: "hash" needs the subject's public key and "keyid" the
// issuer's key identifier, so the key must be set in `cert` before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    // X509_add_ext appends a copy (-1 means at the end), so this extension is freed whether or not
    // it was added.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Writes straight into the certificate's own serial field. Revoke identifies a certificate by this
// number alone, so two from the same CA must not share one.
bool RandomSerial(X509* cert)
{
    BIGNUM* number = BN_new();
    // 127 random bits: positive, and unique without a serial file.
    const bool made = number != nullptr && BN_rand(number, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                      BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
    return made;
}

// A certificate for `subjectKey` named `commonName`, issued by `issuer` (null: self-signed) with
// `issuerKey`, carrying the extensions given.
Cert MakeCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              const CFarmCertificates::Validity& validity, const std::vector<std::pair<int, std::string>>& extensions)
{
    Cert cert(X509_new());
    // Version numbers are stored less one: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !RandomSerial(cert.get()))
        return nullptr;
    // This points at the name inside the certificate, so the entries added below need no setting
    // back.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zir farm"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // The issuer's name is copied here, so for a self-signed certificate the subject must already
    // be complete.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Both ends are second offsets from now. The defaults give -3600 and 825 * 86400 = 71,280,000.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.notAfter.count()));
    X509_set_pubkey(cert.get(), subjectKey);
    for (const auto& [nid, value] : extensions)
        if (!AddExtension(cert.get(), issuer != nullptr ? issuer : cert.get(), nid, value.c_str()))
            return nullptr;
    // Signing comes last because the signature covers the names, dates, key and extensions above.
    // X509_sign returns the signature's size, hence the test against zero.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// Gives the list fresh dates and a new signature. Init calls it for the empty list and Revoke
// after each added entry, as a change to the entries invalidates the earlier signature.
bool SignList(X509_CRL* list, X509* ca, EVP_PKEY* caKey)
{
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    // 3650 * 86400 = 315,360,000 seconds from this signing. Verifiers that check revocation reject
    // a list whose next update has passed.
    ASN1_TIME* next = X509_gmtime_adj(nullptr, static_cast<long>(CFarmCertificates::CAValidDays) * 86400);
    // Sorting must precede signing, since the signature covers the entries in their order. The
    // set1 calls copy the times, so both are still freed here.
    const bool ok = now != nullptr && next != nullptr && X509_CRL_set1_lastUpdate(list, now) == 1 &&
                    X509_CRL_set1_nextUpdate(list, next) == 1 && X509_CRL_sort(list) == 1 &&
                    X509_CRL_sign(list, caKey, EVP_sha256()) > 0;
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    (void)ca;
    return ok;
}
} // namespace

// Copies byte for byte without parsing the PEM. It stops at the first failure, and files copied
// before that stay in the target directory, which must already exist.
bool CFarmCertificates::ExportAgent(const std::string& address, const std::string& targetDirectory,
                                    std::string& error) const
{
    // Modes are stated here because they are not taken from the source files. The address is
    // dropped from the names: agent-10.0.0.7.pem becomes agent.pem.
    const std::pair<std::string, std::pair<const char*, mode_t>> files[] = {
        {PathOf(CACertFile), {AgentBundleCA, 0644}},
        {PathOf(AgentCertFile(address)), {AgentBundleCert, 0644}},
        {PathOf(AgentKeyFile(address)), {AgentBundleKey, 0600}},
    };
    for (const auto& [from, to] : files)
    {
        FILE* in = std::fopen(from.c_str(), "r");
        if (in == nullptr)
        {
            error = from + ": " + std::strerror(errno);
            return false;
        }
        std::string bytes;
        char chunk[4096];
        // Ends when fread returns 0; a short last chunk is appended at its own length. 5000 bytes
        // arrive as 4096, then 904.
        while (const std::size_t n = std::fread(chunk, 1, sizeof(chunk), in))
            bytes.append(chunk, n);
        std::fclose(in);
        const std::string target = (std::filesystem::path(targetDirectory) / to.first).string();
        if (!WriteFile(target, to.second, [&bytes](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); },
                       error))
            return false;
    }
    return true;
}

// `name` should be a plain file name: joining an absolute path would discard the directory.
std::string CFarmCertificates::PathOf(const std::string& name) const
{
    return (std::filesystem::path(m_directory) / name).string();
}

// Can be run again: an existing CA is kept, while castellan gets a new key and certificate each
// time.
bool CFarmCertificates::Init(const std::vector<std::string>& names, bool& created, std::string& error)
{
    created = false;
    if (names.empty())
    {
        error = "castellan's certificate needs at least one address or name (--san)";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(m_directory, ec);
    if (ec)
    {
        error = m_directory + ": " + ec.message();
        return false;
    }
    Key caKey;
    Cert ca;
    // The key file alone decides whether a CA exists. If it is there but the key or certificate
    // cannot be read, Init fails instead of making a new CA, under which the certificates already
    // issued would no longer verify.
    if (std::filesystem::exists(PathOf(CAKeyFile), ec))
    {
        caKey = ReadKey(PathOf(CAKeyFile), error);
        ca = caKey ? ReadCert(PathOf(CACertFile), error) : nullptr;
        if (!ca)
            return false;
    }
    else
    {
        // The CA's key is what makes an agent; only its owner may read the directory.
        ::chmod(m_directory.c_str(), 0700);
        caKey = NewKey();
        Validity validity;
        validity.notAfter = std::chrono::hours(24) * CAValidDays;
        // A null issuer with the CA's own key makes this self-signed. pathlen:0 allows no further
        // CA beneath it, and cRLSign is what lets it sign the revocation list.
        ca = caKey ? MakeCert(caKey.get(), "Zir farm CA", nullptr, caKey.get(), validity,
                              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}})
                   : nullptr;
        List list(X509_CRL_new());
        // As with certificates, 1 here means a version 2 list. Its issuer name must equal the CA's
        // subject, which is how a verifier matches the list to the CA.
        if (!ca || !list || X509_CRL_set_version(list.get(), 1) != 1 ||
            X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(ca.get())) != 1 ||
            !SignList(list.get(), ca.get(), caKey.get()))
        {
            error = "the farm CA cannot be made: " + TlsErrorText("OpenSSL failed");
            return false;
        }
        if (!WriteKey(PathOf(CAKeyFile), caKey.get(), error) || !WriteCert(PathOf(CACertFile), ca.get(), error) ||
            !WriteList(PathOf(RevocationFile), list.get(), error))
            return false;
        created = true;
    }

    std::string alternatives;
    for (const std::string& name : names)
    {
        // A comma separates entries in OpenSSL's syntax, so a name containing one would be read as
        // several. By now a new CA is already on disk, so a name refused here leaves it in place
        // with `created` true.
        if (name.empty() || name.find_first_of(", \t") != std::string::npos)
        {
            error = "'" + name + "' is not an address or host name";
            return false;
        }
        alternatives += (alternatives.empty() ? "" : ",") + std::string(IsDotted(name) ? "IP:" : "DNS:") + name;
    }
    Key key = NewKey();
    Cert cert = key ? MakeCert(key.get(), "castellan", ca.get(), caKey.get(), Validity(),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, alternatives},
                                {NID_authority_key_identifier, "keyid:always"}})
                    : nullptr;
    if (!cert)
    {
        error = "castellan's certificate cannot be made: " + TlsErrorText("OpenSSL failed");
        return false;
    }
    return WriteKey(PathOf(CastellanKeyFile), key.get(), error) && WriteCert(PathOf(CastellanCertFile), cert.get(), error);
}

// Overwrites any earlier pair for this address without revoking it. Revoke reads the certificate
// file replaced here, so an old certificate has to be revoked before its successor is issued.
bool CFarmCertificates::IssueAgent(const std::string& address, std::string& error, const Validity& validity)
{
    // The address becomes part of two file names and of an extension value, so this check also
    // keeps slashes and commas out of both.
    if (!IsDotted(address))
    {
        error = "'" + address + "' is not an IPv4 address (dotted, as the machine is registered)";
        return false;
    }
    Key caKey = ReadKey(PathOf(CAKeyFile), error);
    Cert ca = caKey ? ReadCert(PathOf(CACertFile), error) : nullptr;
    if (!ca)
        return false;
    Key key = NewKey();
    // clientAuth fits the "ssl_client" purpose that CTlsChannel::PeerStillTrusted verifies, and
    // the IP entry is what PeerNamesAddress compares with an address.
    Cert cert = key ? MakeCert(key.get(), "agent " + address, ca.get(), caKey.get(), validity,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "clientAuth"},
                                {NID_subject_alt_name, "IP:" + address},
                                {NID_authority_key_identifier, "keyid:always"}})
                    : nullptr;
    if (!cert)
    {
        error = "the agent's certificate cannot be made: " + TlsErrorText("OpenSSL failed");
        return false;
    }
    return WriteKey(PathOf(AgentKeyFile(address)), key.get(), error) &&
           WriteCert(PathOf(AgentCertFile(address)), cert.get(), error);
}

// Reads the stored list, adds the agent's serial, then signs and replaces the whole file. The
// certificate file itself stays where it is.
bool CFarmCertificates::Revoke(const std::string& address, bool& already, std::string& error)
{
    already = false;
    Key caKey = ReadKey(PathOf(CAKeyFile), error);
    Cert ca = caKey ? ReadCert(PathOf(CACertFile), error) : nullptr;
    if (!ca)
        return false;
    Cert agent = ReadCert(PathOf(AgentCertFile(address)), error);
    if (!agent)
        return false;
    FILE* file = std::fopen(PathOf(RevocationFile).c_str(), "r");
    List list(file != nullptr ? PEM_read_X509_CRL(file, nullptr, nullptr, nullptr) : nullptr);
    if (file != nullptr)
        std::fclose(file);
    // A missing list is an error and not taken as empty, because writing a fresh one would forget
    // earlier revocations.
    if (!list)
    {
        error = PathOf(RevocationFile) + ": missing or not a PEM revocation list (" + TlsErrorText("unreadable") + ")";
        return false;
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(agent.get());
    X509_REVOKED* found = nullptr;
    if (X509_CRL_get0_by_serial(list.get(), &found, const_cast<ASN1_INTEGER*>(serial)) == 1)
    {
        already = true;
        return true;
    }
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    // X509_CRL_add0_revoked comes last because on success the list takes ownership of the entry.
    // If any step fails the entry is still ours and is freed below; the date was copied, so `now`
    // is freed either way.
    const bool added = entry != nullptr && now != nullptr && X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(serial)) == 1 &&
                       X509_REVOKED_set_revocationDate(entry, now) == 1 && X509_CRL_add0_revoked(list.get(), entry) == 1;
    ASN1_TIME_free(now);
    if (!added)
    {
        X509_REVOKED_free(entry);
        error = "the revocation cannot be recorded: " + TlsErrorText("OpenSSL failed");
        return false;
    }
    if (!SignList(list.get(), ca.get(), caKey.get()))
    {
        error = "the revocation list cannot be signed: " + TlsErrorText("OpenSSL failed");
        return false;
    }
    return WriteList(PathOf(RevocationFile), list.get(), error);
}
