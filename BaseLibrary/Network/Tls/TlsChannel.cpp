#include "BaseLibrary/Network/Tls/TlsChannel.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TlsFiles.h"

void CTlsChannel::CByteQueue::Append(const void* data, std::size_t length)
{
    if (m_sink != nullptr)
    {
        m_sink(m_sinkContext, static_cast<const char*>(data), length);
        return;
    }
    // The taken front is dropped once it is at least half the storage: the copy is never more
    // than what was taken, and the storage never grows past twice what waits.
    if (m_taken != 0 && m_taken * 2 >= m_bytes.size())
    {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_taken));
        m_taken = 0;
    }
    const char* bytes = static_cast<const char*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + length);
}

std::size_t CTlsChannel::CByteQueue::Take(void* out, std::size_t capacity)
{
    const std::size_t n = std::min(capacity, Size());
    if (n == 0)
        return 0;
    std::memcpy(out, m_bytes.data() + m_taken, n);
    m_taken += n;
    if (m_taken == m_bytes.size())
    {
        m_bytes.clear();   // keeps its storage for the next bytes
        m_taken = 0;
    }
    return n;
}

namespace
{
// The TLS engine's two ends are the channel's byte queues themselves (a BIO whose data is one
// queue): the bytes are copied once each way, with none of a memory BIO's clearing, syncing
// and reallocation on each record.
int QueueWrite(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    static_cast<CTlsChannel::CByteQueue*>(BIO_get_data(bio))->Append(data, static_cast<std::size_t>(length));
    return length;
}

int QueueRead(BIO* bio, char* out, int length)
{
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    const std::size_t taken =
        static_cast<CTlsChannel::CByteQueue*>(BIO_get_data(bio))->Take(out, static_cast<std::size_t>(length));
    if (taken == 0)
    {
        // Nothing yet: "wait for more", not the end of the stream.
        BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(taken);
}

long QueueControl(BIO* bio, int command, long, void*)
{
    switch (command)
    {
    case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<CTlsChannel::CByteQueue*>(BIO_get_data(bio))->Size());
    case BIO_CTRL_FLUSH:
        return 1;   // everything written is in the queue already
    default:
        return 0;
    }
}

int QueueCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// SSL_get_error reads the thread's error queue, which must hold nothing from before the call it
// judges. Every path here leaves it empty, so on most calls there is nothing to clear, and a look
// costs less than clearing all its slots.
void ClearStaleErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

const BIO_METHOD* QueueMethod()
{
    // Made once for the process and kept: every channel's BIOs refer to it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zir byte queue");
        if (made != nullptr && (BIO_meth_set_write(made, QueueWrite) != 1 || BIO_meth_set_read(made, QueueRead) != 1 ||
                                BIO_meth_set_ctrl(made, QueueControl) != 1 || BIO_meth_set_create(made, QueueCreate) != 1))
        {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}
} // namespace

std::unique_ptr<CTlsChannel> CTlsChannel::Make(const CTlsContext& context, bool client, std::string& error)
{
    const BIO_METHOD* method = QueueMethod();
    SSL* ssl = SSL_new(context.Get());
    BIO* in = method != nullptr ? BIO_new(method) : nullptr;
    BIO* out = method != nullptr ? BIO_new(method) : nullptr;
    if (ssl == nullptr || in == nullptr || out == nullptr)
    {
        SSL_free(ssl);
        BIO_free(in);
        BIO_free(out);
        error = "TLS connection: " + TlsErrorText("out of memory");
        return nullptr;
    }
    std::unique_ptr<CTlsChannel> channel(
        new CTlsChannel(ssl, client, client ? context.GetPinnedFingerprint() : std::string()));
    BIO_set_data(in, &channel->m_inBytes);
    BIO_set_data(out, &channel->m_outBytes);
    SSL_set_bio(ssl, in, out);
    if (client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    return channel;
}

std::unique_ptr<CTlsChannel> CTlsChannel::Accept(const CTlsContext& context, std::string& error)
{
    return Make(context, false, error);
}

std::unique_ptr<CTlsChannel> CTlsChannel::Connect(const CTlsContext& context, const std::string& peerName,
                                                  std::string& error)
{
    std::unique_ptr<CTlsChannel> channel = Make(context, true, error);
    if (!channel)
        return nullptr;
    SSL* ssl = channel->m_ssl;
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
    channel->Advance();
    return channel;
}

CTlsChannel::CTlsChannel(SSL* ssl, bool client, std::string pin) : m_ssl(ssl), m_client(client), m_pin(std::move(pin))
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
        ClearStaleErrors();
        return;
    }
    if (code == SSL_ERROR_ZERO_RETURN)
    {
        m_peerClosed = true;
        ClearStaleErrors();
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
    ClearStaleErrors();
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
    m_inBytes.Append(data, length);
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
        // Nothing buffered (records read ahead included) and nothing unread: a read would only
        // report that it must wait.
        if (m_inBytes.Size() == 0 && SSL_has_pending(m_ssl) == 0)
            break;
        std::size_t got = 0;
        ClearStaleErrors();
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
    ClearStaleErrors();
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
    return m_outBytes.Size();
}

std::size_t CTlsChannel::TakeWire(void* out, std::size_t capacity)
{
    return m_outBytes.Take(out, capacity);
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

bool CTlsChannel::PeerStillTrusted(const CTlsContext& context, std::string& why) const
{
    X509* peer = SSL_get0_peer_certificate(m_ssl);
    if (peer == nullptr || !context.RequiresPeerCertificate())
        return true;
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    // The chain the peer sent (without its own certificate, on the accepting side), against the
    // new context's CA and revocation list, for the purpose the handshake checked it for.
    if (check == nullptr ||
        X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(context.Get()), peer, SSL_get_peer_cert_chain(m_ssl)) != 1 ||
        X509_STORE_CTX_set_default(check, "ssl_client") != 1)
    {
        X509_STORE_CTX_free(check);
        why = TlsErrorText("out of memory");
        return false;
    }
    const bool trusted = X509_verify_cert(check) == 1;
    if (!trusted)
        why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return trusted;
}
