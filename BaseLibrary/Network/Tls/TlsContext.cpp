#include "BaseLibrary/Network/Tls/TlsContext.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "BaseLibrary/Network/Tls/TlsFiles.h"

std::string TlsErrorText(const char* fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

namespace
{
SSL_CTX* NewContext(const SSL_METHOD* method, std::string& error)
{
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr)
    {
        error = "TLS context: " + TlsErrorText("out of memory");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The engine and the clients move every byte themselves: no renegotiation surprises, and a
    // write is taken whole.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // Each read takes all the records the input holds at once instead of a header and a body
    // at a time.
    SSL_CTX_set_read_ahead(context, 1);
    return context;
}

bool LoadIdentity(SSL_CTX* context, const std::string& certFile, const std::string& keyFile, std::string& error)
{
    if (!TlsFiles::CheckPublicFile(certFile, error) || !TlsFiles::CheckSecretFile(keyFile, error))
        return false;
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1)
    {
        error = certFile + ": not a PEM certificate (" + TlsErrorText("unreadable") + ")";
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        error = keyFile + ": not a PEM private key (" + TlsErrorText("unreadable") + ")";
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1)
    {
        error = keyFile + ": is not the key of the certificate " + certFile;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool LoadTrust(SSL_CTX* context, const std::string& caFile, std::string& error)
{
    if (!TlsFiles::CheckPublicFile(caFile, error))
        return false;
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
    {
        error = caFile + ": not a PEM CA certificate (" + TlsErrorText("unreadable") + ")";
        return false;
    }
    return true;
}

bool LoadRevocations(SSL_CTX* context, const std::string& file, std::string& error)
{
    if (!TlsFiles::CheckPublicFile(file, error))
        return false;
    BIO* in = BIO_new_file(file.c_str(), "r");
    if (in == nullptr)
    {
        error = file + ": cannot be read (" + TlsErrorText("unreadable") + ")";
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int count = 0;
    while (X509_CRL* list = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr))
    {
        X509_STORE_add_crl(store, list);
        X509_CRL_free(list);
        ++count;
    }
    ERR_clear_error();   // the end of the file reads as an error
    BIO_free(in);
    if (count == 0)
    {
        error = file + ": holds no PEM revocation list";
        return false;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    return true;
}
} // namespace

std::unique_ptr<CTlsContext> CTlsContext::ForServer(const CTlsServerSetup& setup, std::string& error)
{
    SSL_CTX* raw = NewContext(TLS_server_method(), error);
    if (raw == nullptr)
        return nullptr;
    std::unique_ptr<CTlsContext> context(new CTlsContext(raw, true));
    if (!LoadIdentity(raw, setup.certFile, setup.keyFile, error))
        return nullptr;
    if (!setup.clientCAFile.empty())
    {
        if (!LoadTrust(raw, setup.clientCAFile, error))
            return nullptr;
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(setup.clientCAFile.c_str()))
            SSL_CTX_set_client_CA_list(raw, names);
        ERR_clear_error();
        if (!setup.revocationFile.empty() && !LoadRevocations(raw, setup.revocationFile, error))
            return nullptr;
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        context->m_requirePeerCertificate = true;
    }
    // No peer of the suite resumes a session (and none could after a restart, when a farm's
    // agents all come back at once): no session cache (one lock every handshake of every worker
    // would take) and no tickets to make and encipher after each handshake.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    // A connection between records holds no record buffers: a farm's agents send one small
    // record a second each, and the buffer a record is read into is the one the last record
    // left (warm in the cache) instead of one of its own per connection (measured: less CPU per
    // delivery in the fan-out, 10 MB less for 1000 agents).
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    // AES-GCM (in hardware on the machines a farm runs on), the 128-bit key first: the fewest
    // rounds per record for the relays every console gets.
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
    (void)SSL_CTX_set_ciphersuites(raw, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    return context;
}

std::unique_ptr<CTlsContext> CTlsContext::ForClient(const CTlsClientSetup& setup, std::string& error)
{
    SSL_CTX* raw = NewContext(TLS_client_method(), error);
    if (raw == nullptr)
        return nullptr;
    std::unique_ptr<CTlsContext> context(new CTlsContext(raw, false));
    if (!setup.caFile.empty() && !setup.fingerprint.empty())
    {
        error = "give either a CA file or a certificate fingerprint, not both";
        return nullptr;
    }
    if (!setup.caFile.empty())
    {
        if (!LoadTrust(raw, setup.caFile, error))
            return nullptr;
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        context->m_caVerified = true;
    }
    else
    {
        if (!setup.fingerprint.empty() && !TlsFiles::NormalizeFingerprint(setup.fingerprint, context->m_pin))
        {
            error = "'" + setup.fingerprint + "' is not a certificate fingerprint (SHA256: and 64 hex digits)";
            return nullptr;
        }
        // Checked against the pin (or shown to the operator) once the handshake is done.
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    }
    if (!setup.certFile.empty() || !setup.keyFile.empty())
    {
        if (setup.certFile.empty() || setup.keyFile.empty())
        {
            error = "a client certificate needs both its certificate file and its key file";
            return nullptr;
        }
        if (!LoadIdentity(raw, setup.certFile, setup.keyFile, error))
            return nullptr;
    }
    return context;
}

CTlsContext::~CTlsContext()
{
    SSL_CTX_free(m_context);
}
