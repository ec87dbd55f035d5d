#pragma once
// Plain loopback sockets for tests and load programs: a blocking client that can bind its own
// source address (so that stand-ins for different machines come from 127.0.0.2, 127.0.0.3, ...),
// bounded sends and receives, and a threaded TCP receiver that keeps what each connection sent
// (the stand-in for the statistics server and for the portal). Loopback (127.0.0.0/8) only.
// A CLoopbackSocket is used by one thread at a time; CTcpReceiver's observers are thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZirTest
{
// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and closed again).
unsigned short FreeLoopbackPort();
// A socket listening on 127.0.0.1 at a port the system chose (close-on-exec): its descriptor,
// with the port in `port`, or -1 (port 0) when it could not be opened.
int ListenOnLoopback(unsigned short& port, int backlog = 4);

// Dotted text of the n-th machine address used by agent stand-ins: 0 -> 127.0.0.2,
// 253 -> 127.0.0.255, 254 -> 127.0.1.0 ... (never 127.0.0.1, never a .255 broadcast-looking
// issue: every 127/8 address is local on Linux).
std::string MachineAddress(unsigned index);
// The same address as the 32-bit value the server keeps for a peer (lowest-order byte is the
// first dotted component), i.e. what TblServerInfo.IP stores.
std::uint32_t MachineAddressValue(unsigned index);
std::uint32_t AddressValue(const char* dotted);

class CLoopbackSocket
{
public:
    CLoopbackSocket() = default;
    ~CLoopbackSocket();
    CLoopbackSocket(CLoopbackSocket&& other) noexcept;
    CLoopbackSocket& operator=(CLoopbackSocket&& other) noexcept;
    CLoopbackSocket(const CLoopbackSocket&) = delete;
    CLoopbackSocket& operator=(const CLoopbackSocket&) = delete;

    // Binds the socket to localAddress (null: any) and connects within timeoutMs.
    [[nodiscard]] bool Connect(const char* remoteAddress, unsigned short port, const char* localAddress = nullptr,
                               int timeoutMs = 2000);
    // Sends every byte or fails (time-out, peer gone).
    [[nodiscard]] bool SendAll(const void* data, std::size_t length, int timeoutMs = 2000);
    // Waits at most timeoutMs for bytes; >0 bytes read, 0 peer closed, -1 time-out or error.
    int RecvSome(void* data, std::size_t capacity, int timeoutMs);
    // True when the peer closed the connection within timeoutMs (bytes that arrive meanwhile are
    // appended to *drained when given, otherwise dropped).
    bool WaitClosed(int timeoutMs, std::string* drained = nullptr);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Holds a port of 127.0.0.1 without listening on it: connects to it are refused, and no other
// test can take it, until a CTcpReceiver is opened on it (both use SO_REUSEADDR) or Release().
// A server that listens with SO_REUSEADDR (castellan) can open on it too, so a test that stops
// and restarts a server on the same port holds the port meanwhile.
class CReservedPort
{
public:
    CReservedPort();
    // The given port (0 when it cannot be had).
    explicit CReservedPort(unsigned short port);
    ~CReservedPort() { Release(); }
    CReservedPort(const CReservedPort&) = delete;
    CReservedPort& operator=(const CReservedPort&) = delete;

    unsigned short Port() const { return m_port; }
    void Release();

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// Listens on 127.0.0.1 with a backlog that connections nobody accepts have filled: a further
// connect gets no answer to its handshake, as from a host that is gone, and times out.
class CSilentListener
{
public:
    CSilentListener();
    ~CSilentListener();
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    bool IsListening() const { return m_fd >= 0; }
    unsigned short Port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
    std::vector<CLoopbackSocket> m_fillers;
};

// Listens on 127.0.0.1, accepts one connection and writes what it is given, never reading: a
// stand-in castellan that floods a console. One thread at a time.
class CWriteOnlyPeer
{
public:
    // A write that the peer does not take within sendTimeoutMs fails instead of holding the
    // caller (a console that stopped reading).
    explicit CWriteOnlyPeer(int sendTimeoutMs);
    ~CWriteOnlyPeer();
    CWriteOnlyPeer(const CWriteOnlyPeer&) = delete;
    CWriteOnlyPeer& operator=(const CWriteOnlyPeer&) = delete;

    bool IsListening() const { return m_listen >= 0; }
    unsigned short Port() const { return m_port; }
    // Takes a connection that is waiting; false at once when none is.
    bool Accept();
    // Sends every byte, or false (time-out, peer gone).
    bool Send(const std::string& bytes);
    // Closes the accepted connection.
    void Close();

private:
    int m_listen = -1;
    int m_client = -1;
    unsigned short m_port = 0;
    int m_sendTimeoutMs;
};

// Accepts connections on 127.0.0.1:port in a thread of its own and keeps, per connection, every
// byte it sent. A connection counts as finished when the peer closes it. Stops in its destructor.
class CTcpReceiver
{
public:
    struct Connection
    {
        std::string bytes;
        bool finished = false;
    };

    // port 0: a free port is chosen (Port() tells which).
    explicit CTcpReceiver(unsigned short port = 0, const char* address = "127.0.0.1");
    ~CTcpReceiver();
    CTcpReceiver(const CTcpReceiver&) = delete;
    CTcpReceiver& operator=(const CTcpReceiver&) = delete;

    bool IsListening() const { return m_listenFd >= 0; }
    unsigned short Port() const { return m_port; }

    // Snapshot of every connection so far, in accept order.
    std::vector<Connection> Connections() const;
    std::size_t AcceptedCount() const;
    // Waits until pred(connections) holds or timeoutMs pass; returns the last snapshot's verdict.
    bool WaitFor(const std::function<bool(const std::vector<Connection>&)>& pred, int timeoutMs) const;
    // Closes every open accepted connection (a peer that goes away, from the sender's view).
    void DropConnections();
    // Stops accepting and closes the listening socket (the port is free again).
    void Stop();

private:
    void Loop();

    int m_listenFd = -1;
    unsigned short m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_dropRequested{false};

    mutable std::mutex m_lock; // guards m_connections
    mutable std::condition_variable m_changed;
    std::vector<Connection> m_connections;
};
} // namespace ZirTest
