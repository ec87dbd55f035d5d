#pragma once
// The network engine of a server: one completion port, its worker threads, the listeners and
// the session manager. Served per completion, the port has twice the processors in workers (at
// most 63); with a tick (the default), a few session shards take their completions in batches
// once per tick and a worker of its own serves the listeners (see CCompletionHandler). Initialize once, add
// listeners and outgoing connections, call Process once per pulse from the process thread,
// Destroy at the end (the destructor does it too).
//
// Initialize, AddListener, Connect and Destroy: the thread that owns the engine (Connect also
// from a process thread; it blocks for the TCP connect, at most about 2 s). Process: one
// process thread. Observers: any thread. The engine's lock is never held while a listener or
// session is called.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include "BaseLibrary/Pattern/RefPtr.h"

class CCompletionHandler;
class CListener;
class CSessionMgr;
class CSessionPolicy;
class CThreadMgr;
class CValidateConnection;

class CIOCPNet
{
public:
    static constexpr unsigned MaxWorkers = 63;

    // Twice `processors`, at most MaxWorkers (at least 2): the workers served per completion.
    static unsigned WorkerCount(unsigned processors);

    // How the workers take their completions. Chosen before Initialize.
    struct WorkerSettings
    {
        // Session shards, one worker each; 0: WorkerCount(processors) served per completion,
        // DefaultTickShards with a tick.
        unsigned shards = 0;
        // 0: every completion wakes its worker at once; otherwise completions are taken in
        // batches every tickMs and before each pass.
        unsigned tickMs = DefaultTickMs;
    };
    // Measured on the fan-out load (1000 agents x 50 consoles, 5 s): 2 shards at 10 ms took
    // 121 ms of CPU, 2 at 20 ms 80 ms, 1 at 20 ms 71 ms; one shard keeps up with thousands of
    // agents (a worker only receives and unwraps; the pass does the rest).
    static constexpr unsigned DefaultTickMs = 20;
    static constexpr unsigned DefaultTickShards = 1;
    // The defaults (with `tickMs` as the tick), or what ZIR_NET_SHARDS and ZIR_NET_TICK_MS in
    // the environment say (for load measurements; a value that is no number is ignored).
    static WorkerSettings DefaultWorkerSettings(unsigned tickMs = DefaultTickMs);
    // Session shards for `settings` on a machine with `processors` processors; the workers are
    // these plus, with a tick, the listeners' one.
    static unsigned SessionShards(const WorkerSettings& settings, unsigned processors);
    // False after Initialize.
    bool SetWorkerSettings(const WorkerSettings& settings);
    WorkerSettings GetWorkerSettings() const;

    CIOCPNet();
    ~CIOCPNet();   // Destroy()
    CIOCPNet(const CIOCPNet&) = delete;
    CIOCPNet& operator=(const CIOCPNet&) = delete;

    // Creates the port and the workers and raises the open-file limit to its hard limit.
    // False on a second call or when the port or a worker cannot be made.
    [[nodiscard]] bool Initialize();

    // Opens a listener on `address` (dotted IPv4, or null for all local addresses) and `port`
    // (0: an ephemeral port, see GetListenerPort) keeping `pendingAccepts` (at least 10)
    // accepts outstanding. The listener takes its own references on the policy and the
    // validator; the engine takes one more on the policy until it is destroyed. False, with
    // nothing kept, on failure.
    [[nodiscard]] bool AddListener(CSessionPolicy* policy, const char* address, unsigned short port,
                                   unsigned pendingAccepts = 10, CValidateConnection* validator = nullptr);

    // Connects to `address`:`port` (blocking, at most about 2 s) and makes a session of the
    // connection. False, with nothing kept, on failure ("Connected socket creation error").
    [[nodiscard]] bool Connect(CSessionPolicy* policy, const char* address, unsigned short port);

    // Connect without waiting: the connect runs on the engine's connector thread, one after the
    // other, and its session appears at a later pass. While a connect with this policy is under
    // way no second one starts (a peer that never answers cannot pile up attempts): the call
    // then waits for that one's outcome instead. False when the engine is not running or the
    // address is no dotted IPv4 text. `done`, if given, runs on the connector thread with the
    // outcome (a failure is logged by Connect). Any thread.
    bool ConnectAsync(CSessionPolicy* policy, const char* address, unsigned short port,
                      std::function<void(bool connected)> done = nullptr);
    // Connects queued or running now. Any thread.
    std::size_t GetConnectingCount() const;

    // One pass of the session manager over every session, after the ticking shards took what
    // had arrived. Process thread.
    void Process();

    // Shuts down: listeners, then sessions (up to sessionWaitMs for them to wind down), then
    // workers, then the port; releases the policy references. False when it ran before.
    static constexpr std::uint32_t DefaultSessionWaitMs = 5000;
    bool Destroy(std::uint32_t sessionWaitMs = DefaultSessionWaitMs);

    // Observers.
    std::size_t GetListenerCount() const;
    // The port listener `index` (in the order added) is bound to; 0 for an unknown index.
    unsigned short GetListenerPort(std::size_t index) const;
    // Listener `index` for its observers (counters), or null. Valid until Destroy.
    const CListener* GetListener(std::size_t index) const;
    std::size_t GetSessionCount() const;
    std::size_t GetWorkerCount() const;
    // How many listeners and connections were opened with `policy`.
    unsigned GetPolicyUseCount(const CSessionPolicy* policy) const;

private:
    enum : unsigned { FLAG_INITIALIZED = 1, FLAG_DESTROYED = 2 };

    // The completion handler and session manager that listeners and connections are opened on;
    // false for a missing or incomplete policy, and before Initialize and after Destroy.
    [[nodiscard]] bool GetRunningParts(const CSessionPolicy* policy, CCompletionHandler*& handler,
                                       CSessionMgr*& sessionMgr) const;

    struct ConnectRequest
    {
        CRefPtr<CSessionPolicy> policy;   // while queued
        std::string address;
        unsigned short port;
    };
    void ConnectorLoop();
    void StopConnector();

    // The connector thread and its queue; separate from m_lock, which Connect takes.
    mutable std::mutex m_connectLock;   // guards the four fields below
    std::condition_variable m_connectWake;
    std::deque<ConnectRequest> m_connectQueue;
    // Queued or running, per policy, with whoever waits for the outcome.
    std::map<CSessionPolicy*, std::vector<std::function<void(bool connected)>>> m_connecting;
    bool m_connectorStopping = false;
    std::thread m_connector;

    mutable std::mutex m_lock;   // guards every field below
    std::unique_ptr<CCompletionHandler> m_handler;
    std::unique_ptr<CThreadMgr> m_threadMgr;
    std::unique_ptr<CSessionMgr> m_sessionMgr;
    std::vector<std::unique_ptr<CListener>> m_listeners;
    std::vector<unsigned short> m_listenerPorts;   // bound port of each listener
    // One reference for each listener and connection opened, given back by Destroy.
    std::vector<CRefPtr<CSessionPolicy>> m_policyUses;
    WorkerSettings m_workerSettings = DefaultWorkerSettings();
    unsigned m_flags = 0;
};
