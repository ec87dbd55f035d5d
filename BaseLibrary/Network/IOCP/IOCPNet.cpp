/*
 * Assembles the network engine from a completion port, worker threads, a session manager and
 * listeners, and takes it apart in an order that leaves no completion without its object.
 * Initialize sizes the port and starts one worker per shard; then listeners and connects bring in
 * sessions, and Process runs a pass over them. m_lock guards the parts and lists, m_connectLock
 * the queue of the connector thread; connects and passes run without either. An object serves one
 * life: a second Initialize or Destroy returns false.
 */
#include "BaseLibrary/Network/IOCP/IOCPNet.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/IOCP/CompletionHandler.h"
#include "BaseLibrary/Network/IOCP/IOCPWorker.h"
#include "BaseLibrary/Network/IOCP/Socket.h"
#include "BaseLibrary/Network/IOCP/ThreadMgr.h"
#include "BaseLibrary/Network/Listener/Listener.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"

namespace
{
// A farm keeps thousands of connections: allow as many descriptors as the system lets us.
void RaiseOpenFileLimit()
{
    // Lifts the soft limit to the hard one, for example from 1024 to 4096, which needs no
    // privilege. Nothing happens when they are equal already, and a refusal is only logged, so
    // Initialize goes on.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ZIR_LOG(DefaultLog, LOG_WRN, "Open file limit not raised : %d", errno);
}
} // namespace

unsigned CIOCPNet::WorkerCount(unsigned processors)
{
    // With 3 processors this asks for 6, capped at MaxWorkers; 0, which hardware_concurrency may
    // return when it cannot tell, still gives 2.
    return std::clamp(processors * 2, 2u, MaxWorkers);
}

namespace
{
// A whole non-negative number from the environment, or `fallback`.
unsigned EnvironmentNumber(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Text after the digits or a number above 1000 gives the fallback: "250" is taken, "12x" and
    // "1001" are not. "0" counts as a value, not as unset.
    if (*end != '\0' || value > 1000)
        return fallback;
    return static_cast<unsigned>(value);
}
} // namespace

// The environment wins over the caller's tick. ZIR_NET_TICK_MS=0 turns ticking off, and
// ZIR_NET_SHARDS=0 leaves the number to SessionShards.
CIOCPNet::WorkerSettings CIOCPNet::DefaultWorkerSettings(unsigned tickMs)
{
    WorkerSettings settings;
    settings.tickMs = tickMs;
    settings.shards = EnvironmentNumber("ZIR_NET_SHARDS", settings.shards);
    settings.tickMs = EnvironmentNumber("ZIR_NET_TICK_MS", settings.tickMs);
    return settings;
}

// A shard count of 0 means choose: DefaultTickShards with a tick, otherwise by processors. With a
// tick the port adds a shard, so one place is kept free to hold the total within MaxWorkers.
unsigned CIOCPNet::SessionShards(const WorkerSettings& settings, unsigned processors)
{
    unsigned shards = settings.shards;
    if (shards == 0)
        shards = settings.tickMs != 0 ? DefaultTickShards : WorkerCount(processors);
    // The listeners' own worker counts too.
    return std::min(shards, MaxWorkers - (settings.tickMs != 0 ? 1 : 0));
}

// Initialize reads the settings once, so they are refused after it has been called, even if it
// failed.
bool CIOCPNet::SetWorkerSettings(const WorkerSettings& settings)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if ((m_flags & FLAG_INITIALIZED) != 0)
        return false;
    m_workerSettings = settings;
    return true;
}

CIOCPNet::WorkerSettings CIOCPNet::GetWorkerSettings() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_workerSettings;
}

CIOCPNet::CIOCPNet()
    : m_handler(new (std::nothrow) CCompletionHandler), m_threadMgr(new (std::nothrow) CThreadMgr),
      m_sessionMgr(new (std::nothrow) CSessionMgr)
{
}

CIOCPNet::~CIOCPNet()
{
    (void)Destroy();
}

bool CIOCPNet::Initialize()
{
    CCompletionHandler* handler = nullptr;
    CThreadMgr* threadMgr = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if ((m_flags & FLAG_INITIALIZED) != 0)
            return false;
        m_flags |= FLAG_INITIALIZED;
        if (!m_handler || !m_threadMgr || !m_sessionMgr)
            return false;
        const unsigned shards = SessionShards(m_workerSettings, std::thread::hardware_concurrency());
        if (!m_handler->Initialize(shards, CCompletionHandler::Infinite, m_workerSettings.tickMs))
            return false;
        handler = m_handler.get();
        threadMgr = m_threadMgr.get();
    }
    RaiseOpenFileLimit();
    // One worker per shard of the port.
    const unsigned workers = handler->GetShardCount();
    // The count includes the listeners' shard: 2 session shards with a tick need 3 workers. Worker
    // i gets shard i, because a shard's context is run by one thread only.
    for (unsigned i = 0; i < workers; ++i)
        if (!threadMgr->RegisterAndRun(std::unique_ptr<CThread>(new (std::nothrow) CIOCPWorker(*handler, i))))
            return false;
    return true;
}

// Gives out plain pointers, valid until Destroy takes the parts away, so that a slow connect need
// not hold the lock. False before Initialize, after Destroy, or for an unusable policy.
bool CIOCPNet::GetRunningParts(const CSessionPolicy* policy, CCompletionHandler*& handler,
                               CSessionMgr*& sessionMgr) const
{
    if (policy == nullptr || !policy->IsValid())
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handler = m_handler.get();
        sessionMgr = m_sessionMgr.get();
    }
    return handler != nullptr && sessionMgr != nullptr && handler->IsInitialized();
}

bool CIOCPNet::AddListener(CSessionPolicy* policy, const char* address, unsigned short port, unsigned pendingAccepts,
                           CValidateConnection* validator)
{
    CCompletionHandler* handler = nullptr;
    CSessionMgr* sessionMgr = nullptr;
    if (!GetRunningParts(policy, handler, sessionMgr))
        return false;

    CINETAddr local;
    if (!policy->GetSocketFactory().SetAddr(local, address, port))
    {
        ZIR_LOG(SessionLog, LOG_ERR, "CListener initialized failed : Invalid listen address : %s", address);
        return false;
    }
    std::unique_ptr<CListener> listener(new (std::nothrow) CListener(*handler, *policy, *sessionMgr, validator));
    if (!listener || !listener->Initialize(local, pendingAccepts))
        return false;
    const unsigned short boundPort = listener->GetLocalAddr().GetPort();
    CRefPtr<CSessionPolicy> use(policy);
    std::lock_guard<std::mutex> guard(m_lock);
    // Listeners and ports grow under one lock, so an index means the same listener in both. Policy
    // uses are also added by Connect and share no index with them.
    m_listeners.push_back(std::move(listener));
    m_listenerPorts.push_back(boundPort);
    m_policyUses.push_back(std::move(use));
    return true;
}

// Connects on the calling thread and waits for the result. Until SetSocket the socket belongs to
// this method, so a failure before that must release it as well as the session.
bool CIOCPNet::Connect(CSessionPolicy* policy, const char* address, unsigned short port)
{
    CCompletionHandler* handler = nullptr;
    CSessionMgr* sessionMgr = nullptr;
    if (!GetRunningParts(policy, handler, sessionMgr))
        return false;

    CSocketFactory& socketFactory = policy->GetSocketFactory();
    int error = 0;
    CSocket* socket = socketFactory.Connect(*handler, address, port, error);
    if (socket == nullptr)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Connected socket creation error : %d, destination : %s:%d", error,
                address != nullptr ? address : "", port);
        return false;
    }
    CSession* session = sessionMgr->CreateSession(policy);
    if (session == nullptr || !session->HasRecvBuffer() || session->GetDispatch() == nullptr ||
        !handler->AttachToHandler(*socket, reinterpret_cast<std::uintptr_t>(session)))
    {
        sessionMgr->Delete(session);
        socketFactory.ReleaseSocket(socket);
        return false;
    }
    CINETAddr remote;
    (void)socketFactory.SetAddr(remote, address, port);
    session->SetSocket(socket, remote, CINETAddr());
    ZIR_LOG(SessionLog, LOG_DET, "SP:0x%p/DP:0x%p/IP:%15s/ Connect Success.", static_cast<void*>(session),
            static_cast<void*>(session->GetDispatch()), session->GetRemoteAddrText());
    (void)session->StartRecv(*handler);
    sessionMgr->Add(session);
    CRefPtr<CSessionPolicy> use(policy);
    std::lock_guard<std::mutex> guard(m_lock);
    m_policyUses.push_back(std::move(use));
    return true;
}

// True means accepted, not connected: the result goes to `done` on the connector thread. Each
// policy has one connect at a time; a call made while it is queued or running only adds its
// callback, and its own address and port are not used.
bool CIOCPNet::ConnectAsync(CSessionPolicy* policy, const char* address, unsigned short port,
                            std::function<void(bool connected)> done)
{
    CCompletionHandler* handler = nullptr;
    CSessionMgr* sessionMgr = nullptr;
    if (!GetRunningParts(policy, handler, sessionMgr))
        return false;
    CINETAddr target;
    if (address == nullptr || !policy->GetSocketFactory().SetAddr(target, address, port))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Connected socket creation error : %d, destination : %s:%d", EINVAL,
                address != nullptr ? address : "", port);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_connectLock);
        if (m_connectorStopping)
            return false;
        // Looked up before the subscript below, which creates the entry. That entry marks the
        // policy as busy even when no callback was given.
        const bool underWay = m_connecting.count(policy) != 0;
        auto& waiters = m_connecting[policy];
        if (done)
            waiters.push_back(std::move(done));
        if (underWay)
            return true;
        m_connectQueue.push_back(ConnectRequest{CRefPtr<CSessionPolicy>(policy), address, port});
        if (!m_connector.joinable())
            m_connector = std::thread([this] { ConnectorLoop(); });
    }
    m_connectWake.notify_one();
    return true;
}

// Counts policies, not callers: three calls for one policy while its connect is open count as 1.
std::size_t CIOCPNet::GetConnectingCount() const
{
    std::lock_guard<std::mutex> guard(m_connectLock);
    return m_connecting.size();
}

// Serves one request at a time, unlocked during the connect and the callbacks so that others can
// queue meanwhile. A stop is checked before the queue, so waiting requests are not started.
void CIOCPNet::ConnectorLoop()
{
    std::unique_lock<std::mutex> guard(m_connectLock);
    for (;;)
    {
        m_connectWake.wait(guard, [this] { return m_connectorStopping || !m_connectQueue.empty(); });
        if (m_connectorStopping)
            return;
        ConnectRequest request = std::move(m_connectQueue.front());
        m_connectQueue.pop_front();
        guard.unlock();
        // Logs its own failure; at most the connect time-out.
        const bool connected = Connect(request.policy.get(), request.address.c_str(), request.port);
        guard.lock();
        // Taken out and erased before the callbacks run, so that a callback may call ConnectAsync
        // for the same policy and start a new connect.
        std::vector<std::function<void(bool)>> waiters = std::move(m_connecting[request.policy.get()]);
        m_connecting.erase(request.policy.get());
        guard.unlock();
        for (const auto& done : waiters)
            done(connected);
        // Released while unlocked, as this may be the policy's last reference.
        request.policy.reset();
        guard.lock();
    }
}

// Drops queued requests without calling their callbacks, then waits for the connect under way,
// whose callbacks still run. Because it joins the connector thread, Destroy must not be called
// from such a callback.
void CIOCPNet::StopConnector()
{
    std::deque<ConnectRequest> dropped;
    {
        std::lock_guard<std::mutex> guard(m_connectLock);
        m_connectorStopping = true;
        dropped.swap(m_connectQueue);
        for (const ConnectRequest& request : dropped)
            m_connecting.erase(request.policy.get());
    }
    m_connectWake.notify_all();
    if (m_connector.joinable())
        m_connector.join();   // a connect under way ends within its time-out
    dropped.clear();   // their policy references
}

// m_lock is not recursive and is not held during the pass, so code run by it may call methods that
// take the lock, such as Connect. After Destroy nothing runs.
void CIOCPNet::Process()
{
    CSessionMgr* sessionMgr = nullptr;
    CCompletionHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        sessionMgr = m_sessionMgr.get();
        handler = m_handler.get();
    }
    // Packets that arrived since the last tick reach their dispatch before this pass runs it.
    if (handler != nullptr && handler->IsInitialized())
        handler->PollBeforePass();
    if (sessionMgr != nullptr)
        sessionMgr->Process();
}

// Moves the parts into locals under the lock and takes them apart without it; calls that arrive
// meanwhile find no parts and fail or return 0.
bool CIOCPNet::Destroy(std::uint32_t sessionWaitMs)
{
    // No connect may make a session while the parts go.
    StopConnector();
    std::vector<CRefPtr<CSessionPolicy>> policyUses;
    std::unique_ptr<CThreadMgr> threadMgr;
    std::unique_ptr<CCompletionHandler> handler;
    std::unique_ptr<CSessionMgr> sessionMgr;
    std::vector<std::unique_ptr<CListener>> listeners;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if ((m_flags & FLAG_DESTROYED) != 0)
            return false;
        m_flags |= FLAG_DESTROYED;
        policyUses.swap(m_policyUses);
        threadMgr = std::move(m_threadMgr);
        handler = std::move(m_handler);
        sessionMgr = std::move(m_sessionMgr);
        listeners.swap(m_listeners);
        m_listenerPorts.clear();
    }

    // Listeners first: no new sessions. One whose accepts did not all come back in time is
    // kept until the port has drained, so that no late completion meets a freed listener.
    std::vector<std::unique_ptr<CListener>> lingering;
    for (std::unique_ptr<CListener>& listener : listeners)
    {
        if (!listener->Shutdown(CListener::CloseWaitMs))
            lingering.push_back(std::move(listener));
        listener.reset();
    }
    // Sessions: closed and wound down while the workers still deliver their completions, each
    // at once: the closes and the stop packets wait for no tick.
    if (handler && handler->IsInitialized())
        handler->StopTicking();
    if (sessionMgr)
        (void)sessionMgr->CloseAll(sessionWaitMs);

    // The workers must be gone before Drain, which runs the remaining completions on this thread.
    threadMgr.reset();   // stops every worker and waits for it

    // Whatever is still outstanding belongs to closed sockets and completes now, on this
    // thread; after that nothing can complete any more and every object may go.
    if (handler && handler->IsInitialized())
        handler->Drain();
    lingering.clear();
    if (sessionMgr)
    {
        sessionMgr->Process();   // disconnect events of the sessions that just became idle
        sessionMgr->Process();   // and their elimination
        sessionMgr->DestroyRemaining();
        sessionMgr.reset();
    }
    // Listeners and sessions were created on the port's contexts, so it goes after them.
    handler.reset();

    policyUses.clear();
    return true;
}

std::size_t CIOCPNet::GetListenerCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_listeners.size();
}

// Gives 0 for an index out of range, and for every index after Destroy.
unsigned short CIOCPNet::GetListenerPort(std::size_t index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return index < m_listenerPorts.size() ? m_listenerPorts[index] : 0;
}

// The vector holds owners, so adding listeners does not move the object; the pointer is good until
// Destroy.
const CListener* CIOCPNet::GetListener(std::size_t index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return index < m_listeners.size() ? m_listeners[index].get() : nullptr;
}

std::size_t CIOCPNet::GetSessionCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessionMgr ? m_sessionMgr->GetSessionCount() : 0;
}

std::size_t CIOCPNet::GetWorkerCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threadMgr ? m_threadMgr->GetCount() : 0;
}

// One use per listener and per successful Connect, and the end of a session does not lower it: two
// listeners and one connect give 3. Queued connects are not counted.
unsigned CIOCPNet::GetPolicyUseCount(const CSessionPolicy* policy) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<unsigned>(std::count_if(m_policyUses.begin(), m_policyUses.end(),
                                               [policy](const CRefPtr<CSessionPolicy>& use) { return use.get() == policy; }));
}
