#pragma once
// Makes the engine's sockets for one session policy: connection sockets from a pool, listening
// sockets, and the blocking (bounded) outgoing connect. CTCPFactory is the IPv4 stream kind
// every server uses. Any thread; the factory must outlive every socket it made.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/pool/pool.hpp>

#include "BaseLibrary/Network/Link/TcpLinkTimeouts.h"
#include "BaseLibrary/Network/Session/INETAddr.h"

class CCompletionHandler;
class CSocket;
class CListenSocket;

class CSocketFactory
{
public:
    // The listen backlog: the system's maximum (net.core.somaxconn), so that thousands of
    // agents connecting at once after a restart wait in the kernel's queue instead of being
    // refused and retrying; SOMAXCONN where the setting cannot be read.
    static int MaxBacklog();
    static constexpr std::uint32_t ConnectTimeoutMs = 2000;

    CSocketFactory(int addressFamily, int socketType, int protocol, int addressLength);
    virtual ~CSocketFactory();
    CSocketFactory(const CSocketFactory&) = delete;
    CSocketFactory& operator=(const CSocketFactory&) = delete;

    // A new socket object on `port`, not yet connected (an accept fills it), or null when the
    // pool cannot grow.
    [[nodiscard]] virtual CSocket* CreateSocket(CCompletionHandler& port);
    // Closes the socket if open and returns it to the pool; null is ignored. The port must still
    // exist and no operation of the socket may be outstanding.
    virtual void ReleaseSocket(CSocket* socket);

    // Fills `address` with the dotted `text` (any address when text is null) and `port`; false
    // when a given text is not a dotted address or yields the address 0.
    [[nodiscard]] virtual bool SetAddr(CINETAddr& address, const char* text, std::uint16_t port);

    // SetAddr, CreateSocket and a connect that blocks the calling thread for at most
    // `timeoutMs`. Returns the connected socket, or null with `error` set to the system error
    // code (ETIMEDOUT when the peer did not answer in time).
    [[nodiscard]] CSocket* Connect(CCompletionHandler& port, const char* text, std::uint16_t portNumber,
                                   int& error, std::uint32_t timeoutMs = ConnectTimeoutMs);

    // A listening socket bound to `address` (0: all addresses; port 0: an ephemeral port) with
    // address reuse set and a backlog of min(backlog, 63), or null with `error` set.
    [[nodiscard]] std::unique_ptr<CListenSocket> Listen(CCompletionHandler& port, const CINETAddr& address,
                                                        int backlog, int& error);

    // Dead-peer detection for every connection made or accepted with this factory's sockets
    // (none, the kernel's defaults, unless set). Set before the first listener or connect of
    // the policy uses the factory.
    void SetLinkTimeouts(const CTcpLinkTimeouts& timeouts);
    // Applies them to a socket that has just connected or been accepted; a refusal is logged
    // and the connection kept.
    void PrepareConnected(CSocket& socket) const;

    int GetAddressFamily() const { return m_addressFamily; }
    int GetSocketType() const { return m_socketType; }
    int GetProtocol() const { return m_protocol; }
    int GetAddressLength() const { return m_addressLength; }

private:
    // constant after construction
    const int m_addressFamily;
    const int m_socketType;
    const int m_protocol;
    const int m_addressLength;

    // Set before the factory is shared (see SetLinkTimeouts).
    bool m_hasLinkTimeouts = false;
    CTcpLinkTimeouts m_linkTimeouts;

    std::mutex m_lock;        // guards m_socketPool
    boost::pool<> m_socketPool;
};

// IPv4, stream, TCP, 16-byte addresses.
class CTCPFactory : public CSocketFactory
{
public:
    CTCPFactory();
};
