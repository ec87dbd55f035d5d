#include "BaseLibrary/Network/Tls/TlsChannel.h"

#include <climits>

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TlsFiles.h"

namespace
{
SSL* NewConnection(const CTlsContext& context, BIO*& in, BIO*& out, std::string& error)
{
    SSL* ssl = SSL_new(context.Get());
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    if (ssl == nullptr || in == nullptr || out == nullptr)
    {
        SSL_free(ssl);
        BIO_free(in);
        BIO_free(out);
        error = "TLS connection: " + TlsErrorText("out of memory");
        return nullptr;
    }
    // An empty input buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    return ssl;
}
} // namespace

std::unique_ptr<CTlsChannel> CTlsChannel::Accept(const CTlsContext& context, std::string& error)
{
    BIO* in = nullptr;
    BIO* out = nullptr;
    SSL* ssl = NewConnection(context, in, out, error);
    if (ssl == nullptr)
        return nullptr;
    SSL_set_accept_state(ssl);
    return std::unique_ptr<CTlsChannel>(new CTlsChannel(ssl, false, std::string()));
}

std::unique_ptr<CTlsChannel> CTlsChannel::Connect(const CTlsContext& context, const std::string& peerName,
                                                  std::string& error)
{
    BIO* in = nullptr;
    BIO* out = nullptr;
    SSL* ssl = NewConnection(context, in, out, error);
    if (ssl == nullptr)
        return nullptr;
    SSL_set_connect_state(ssl);
    if (!peerName.empty())
    {
        in_addr address{};
        const bool isAddress = inet_pton(AF_INET, peerName.c_str(), &address) == 1;
        if (!isAddress)
            SSL_set_tlsext_host_name(ssl, peerName.c_str());
        if (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)
        {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (isAddress)
                X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), 0);
        }
    }
    std::unique_ptr<CTlsChannel> channel(new CTlsChannel(ssl, true, context.GetPinnedFingerprint()));
    channel->Advance();
    return channel;
}

CTlsChannel::CTlsChannel(SSL* ssl, bool client, std::string pin)
    : m_ssl(ssl), m_in(SSL_get_rbio(ssl)), m_out(SSL_get_wbio(ssl)), m_client(client), m_pin(std::move(pin))
{
}

CTlsChannel::~CTlsChannel()
{
    SSL_free(m_ssl);
}

void CTlsChannel::Fail(const std::string& why)
{
    if (m_status == Status::Failed)
        return;
    m_status = Status::Failed;
    m_error = why;
}

void CTlsChannel::Check(int result, const char* during)
{
    const int code = SSL_get_error(m_ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
    {
        ERR_clear_error();
        return;
    }
    if (code == SSL_ERROR_ZERO_RETURN)
    {
        m_peerClosed = true;
        ERR_clear_error();
        return;
    }
    const long verify = SSL_get_verify_result(m_ssl);
    std::string why = std::string(during) + ": ";
    if (verify != X509_V_OK)
    {
        why += "certificate not accepted: ";
        why += X509_verify_cert_error_string(verify);
        ERR_clear_error();
    }
    else
        why += TlsErrorText("the peer broke the TLS stream");
    Fail(why);
}

void CTlsChannel::Advance()
{
    if (m_status != Status::Handshaking)
        return;
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result != 1)
    {
        Check(result, "TLS handshake");
        return;
    }
    X509* peer = SSL_get1_peer_certificate(m_ssl);
    m_peerFingerprint = TlsFiles::Fingerprint(peer);
    X509_free(peer);
    if (m_client && !m_pin.empty() && m_peerFingerprint != m_pin)
    {
        Fail("the server's certificate is not the pinned one: it is " +
             (m_peerFingerprint.empty() ? std::string("missing") : m_peerFingerprint) + ", the pin is " + m_pin);
        return;
    }
    m_status = Status::Open;
}

CTlsChannel::Status CTlsChannel::Feed(const void* data, std::size_t length)
{
    if (m_status == Status::Failed || length == 0)
        return m_status;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0)
    {
        const int chunk = static_cast<int>(length > INT_MAX ? INT_MAX : length);
        const int written = BIO_write(m_in, bytes, chunk);
        if (written <= 0)
        {
            Fail("TLS input: " + TlsErrorText("out of memory"));
            return m_status;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    Advance();
    return m_status;
}

std::size_t CTlsChannel::ReadPlain(void* out, std::size_t capacity)
{
    if (m_status != Status::Open || m_peerClosed)
        return 0;
    std::size_t total = 0;
    char* into = static_cast<char*>(out);
    while (total < capacity)
    {
        // Nothing buffered and nothing unread: a read would only report that it must wait.
        if (SSL_pending(m_ssl) == 0 && BIO_ctrl_pending(m_in) == 0)
            break;
        std::size_t got = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(m_ssl, into + total, capacity - total, &got);
        if (result != 1)
        {
            Check(result, "TLS record");
            break;
        }
        total += got;
    }
    return m_status == Status::Failed ? 0 : total;
}

bool CTlsChannel::WritePlain(const void* data, std::size_t length)
{
    if (m_status != Status::Open)
        return false;
    if (length == 0)
        return true;
    std::size_t written = 0;
    ERR_clear_error();
    // The output is a memory buffer that grows as needed, so a write is always taken whole.
    if (SSL_write_ex(m_ssl, data, length, &written) != 1 || written != length)
    {
        Fail("TLS send: " + TlsErrorText("the record could not be made"));
        return false;
    }
    return true;
}

std::size_t CTlsChannel::PendingWire() const
{
    return BIO_ctrl_pending(m_out);
}

std::size_t CTlsChannel::TakeWire(void* out, std::size_t capacity)
{
    if (capacity == 0)
        return 0;
    const int chunk = static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity);
    const int taken = BIO_read(m_out, out, chunk);
    return taken > 0 ? static_cast<std::size_t>(taken) : 0;
}

const char* CTlsChannel::GetVersion() const
{
    return SSL_get_version(m_ssl);
}

bool CTlsChannel::PeerNamesAddress(const char* dotted) const
{
    X509* peer = SSL_get0_peer_certificate(m_ssl);
    return peer != nullptr && dotted != nullptr && X509_check_ip_asc(peer, dotted, 0) == 1;
}
