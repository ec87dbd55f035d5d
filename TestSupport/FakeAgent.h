#pragma once
// Stand-in for the local agent of a game machine: listens on a Unix sequenced-packet socket (the
// agent socket of the server processes), accepts their connections, collects every block they
// send and can send blocks down to them. Like the real agent it refuses peers that run as
// neither its own user nor root. Everything is bounded: waits take a time-out, the accept and
// receive thread ends with the object.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZirTest
{
class FakeAgent
{
public:
    // Listens on socketPath (an old socket file there is removed first).
    explicit FakeAgent(std::string socketPath);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    bool IsListening() const { return m_listenFd >= 0; }
    const std::string& Path() const { return m_path; }

    // Blocks received so far, in arrival order.
    std::vector<std::string> Blocks() const;
    // Waits until at least count blocks arrived; false on time-out.
    bool WaitForBlocks(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until a server process is connected; false on time-out.
    bool WaitForConnection(std::chrono::milliseconds timeout) const;
    // Sends one block to every connected server process; the number of connections it went to.
    std::size_t SendToAll(const std::string& block);
    // Closes every accepted connection (the servers must connect again).
    void DropConnections();
    std::size_t AcceptedCount() const { return m_accepted.load(); }
    std::size_t RefusedCount() const { return m_refused.load(); }

private:
    void Loop();

    std::string m_path;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_accepted{0};
    std::atomic<std::size_t> m_refused{0};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<int> m_connections;        // guarded by m_lock
    std::vector<std::string> m_blocks;     // guarded by m_lock
};
} // namespace ZirTest
