#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Listener/Listener.h"
#include "BaseLibrary/Network/Listener/ValidateConnection.h"
#include "TestSupport/LogText.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/NetTestFixture.h"

using namespace ZirNetTest;
using ZirTest::CLoopbackSocket;

namespace
{
class EngineTest : public NetFixture
{
};

// Records the addresses it is asked about; refuses every connection while `refuse` is set.
class CRecordingValidator : public CValidateConnection
{
public:
    bool operator()(const CINETAddr& local, const CINETAddr& remote) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_local = local;
        m_remote = remote;
        ++m_calls;
        return !m_refuse;
    }
    std::mutex m_lock;
    CINETAddr m_local, m_remote;
    int m_calls = 0;
    bool m_refuse = true;
};

unsigned short LocalPort(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}
} // namespace

TEST(EngineWorkers, TwicePerProcessorAtMost63)
{
    const unsigned table[][2] = {{0, 2}, {1, 2}, {4, 8}, {31, 62}, {32, 63}, {64, 63}};
    for (const auto& row : table)
        EXPECT_EQ(CIOCPNet::WorkerCount(row[0]), row[1]) << row[0];
}

TEST(EngineWorkers, ShardsPerSetting)
{
    using Settings = CIOCPNet::WorkerSettings;
    const struct
    {
        Settings settings;
        unsigned processors;
        unsigned shards;
    } table[] = {
        {{0, 0}, 4, 8},                                   // per completion: twice the processors
        {{0, 10}, 4, CIOCPNet::DefaultTickShards},        // ticking: the default shards
        {{3, 10}, 4, 3},
        {{100, 10}, 4, CIOCPNet::MaxWorkers - 1},         // the listeners' worker counts too
        {{100, 0}, 4, CIOCPNet::MaxWorkers},
    };
    for (const auto& row : table)
        EXPECT_EQ(CIOCPNet::SessionShards(row.settings, row.processors), row.shards)
            << row.settings.shards << "/" << row.settings.tickMs;
}

TEST_F(EngineTest, InitializeStartsWorkersOnceAndDestroyRunsOnce)
{
    const CIOCPNet::WorkerSettings settings = m_net.GetWorkerSettings();
    const unsigned workers = CIOCPNet::SessionShards(settings, std::thread::hardware_concurrency()) +
                             (settings.tickMs != 0 ? 1 : 0);
    EXPECT_EQ(m_net.GetWorkerCount(), workers);
    EXPECT_FALSE(m_net.Initialize());
    EXPECT_FALSE(m_net.SetWorkerSettings(settings));
    EXPECT_EQ(m_net.GetWorkerCount(), workers);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);

    ASSERT_NE(Listen(), 0);
    EXPECT_TRUE(m_net.Destroy());
    EXPECT_FALSE(m_net.Destroy());
    // After the shutdown nothing opens again, and nothing was kept.
    EXPECT_FALSE(m_net.AddListener(m_policy, "127.0.0.1", 0, 10));
    EXPECT_FALSE(m_net.Connect(m_policy, "127.0.0.1", 1));
    EXPECT_EQ(m_policy->GetRefCount(), 1);
}

TEST_F(EngineTest, TwentyFiveClientsAgainstTenPendingAccepts)
{
    const unsigned short port = Listen(10);
    ASSERT_NE(port, 0);
    const CListener* listener = m_net.GetListener(0);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->GetPendingCount(), 10u);

    // All connect at once and send nothing.
    std::vector<CLoopbackSocket> clients(25);
    std::atomic<bool> sampling{true};
    std::atomic<std::uint32_t> maxPending{0};
    std::thread sampler([&] {
        while (sampling)
        {
            const std::uint32_t now = listener->GetPendingCount();
            std::uint32_t seen = maxPending;
            while (now > seen && !maxPending.compare_exchange_weak(seen, now))
            {
            }
        }
    });
    for (CLoopbackSocket& client : clients)
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
    // A session is handed on before its accept completion counts itself and posts the
    // replacement, so the counters are awaited too.
    const bool allSessions = Pump([&] {
        return listener->GetCompletedCount() == 25 && Registry::Get().With([](auto& records) {
                   return records.size() == 25 && std::all_of(records.begin(), records.end(),
                                                              [](auto& r) { return r->events == "C"; });
               });
    });
    sampling = false;
    sampler.join();
    EXPECT_TRUE(allSessions);
    EXPECT_EQ(m_net.GetSessionCount(), 25u);
    EXPECT_LE(maxPending.load(), 10u);
    EXPECT_EQ(listener->GetPendingCount(), 10u);
    EXPECT_EQ(listener->GetCompletedCount(), 25u);
    EXPECT_EQ(listener->GetPostedCount(), 35u);
}

TEST_F(EngineTest, ListenerOnPortZeroReportsItsPortAndPortInUseFails)
{
    const unsigned short port = Listen();
    ASSERT_NE(port, 0);
    EXPECT_EQ(m_net.GetListener(0)->GetLocalAddr().GetPort(), port);

    ZirTest::CLogMark mark(SessionLog);
    EXPECT_FALSE(m_net.AddListener(m_policy, "127.0.0.1", port, 10));
    EXPECT_NE(mark.Since().find("CListener initialized failed : Create listen socket failed : " +
                                std::to_string(EADDRINUSE)),
              std::string::npos)
        << mark.Since();
    EXPECT_EQ(m_net.GetListenerCount(), 1u);
    EXPECT_EQ(m_net.GetPolicyUseCount(m_policy), 1u);
    EXPECT_EQ(m_policy->GetRefCount(), 3);   // ours, the engine's, the listener's
}

TEST_F(EngineTest, ValidatorSeesAddressesAndRefusesConnections)
{
    auto* validator = new CRecordingValidator;
    const unsigned short port = Listen(10, validator);
    ASSERT_NE(port, 0);

    CLoopbackSocket refused;
    ASSERT_TRUE(refused.Connect("127.0.0.1", port));
    EXPECT_TRUE(refused.WaitClosed(5000));
    {
        std::lock_guard<std::mutex> guard(validator->m_lock);
        EXPECT_EQ(validator->m_calls, 1);
        EXPECT_EQ(validator->m_local, CINETAddr(ZirTest::AddressValue("127.0.0.1"), port));
        EXPECT_EQ(validator->m_remote, CINETAddr(ZirTest::AddressValue("127.0.0.1"), LocalPort(refused.Fd())));
        validator->m_refuse = false;
    }
    m_net.Process();
    EXPECT_EQ(m_net.GetSessionCount(), 0u);
    EXPECT_EQ(Registry::Get().Count(), 0u);

    CLoopbackSocket kept;
    ASSERT_TRUE(kept.Connect("127.0.0.1", port));
    ASSERT_TRUE(Pump([&] { return m_net.GetSessionCount() == 1; }));
    CSession* session = Registry::Get().Snapshot(0).session;
    EXPECT_EQ(session->GetRemoteAddr(), ZirTest::AddressValue("127.0.0.1"));
    EXPECT_STREQ(session->GetRemoteAddrText(), "127.0.0.1");
    validator->Release();   // the listener keeps its own reference
}

TEST_F(EngineTest, ConnectMakesSessionThatTalks)
{
    ZirTest::CLogMark mark(SessionLog);
    const unsigned short port = Listen();
    ASSERT_TRUE(m_net.Connect(m_policy, "127.0.0.1", port));
    EXPECT_EQ(m_net.GetPolicyUseCount(m_policy), 2u);
    // Both ends are sessions of this engine: the connecting one and the accepted one.
    ASSERT_TRUE(Pump([&] { return m_net.GetSessionCount() == 2 && Registry::Get().Count() == 2; }));
    EXPECT_NE(mark.Since().find("/ Connect Success."), std::string::npos);
    EXPECT_NE(mark.Since().find("/ Accept Session Complete."), std::string::npos);

    CSession* connecting = Registry::Get().Snapshot(0).session;
    ASSERT_TRUE(connecting->SendPending(MakeBuffer(*connecting, "ECHO-over-engine\n")));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 1; }));
    EXPECT_EQ(Registry::Get().Snapshot(0).packets[0], "ECHO-over-engine");
    EXPECT_EQ(Registry::Get().Snapshot(1).packets[0], "ECHO-over-engine");
}

TEST_F(EngineTest, FailedConnectLeavesNothingBehind)
{
    // A port that nobody listens on: bound once, then closed.
    const unsigned short closedPort = ZirTest::FreeLoopbackPort();
    struct Case
    {
        const char* address;
        int error;
    } const cases[] = {
        {"127.0.0.1", ECONNREFUSED}, {"not.an.address", EINVAL}, {"0.0.0.0", EINVAL}, {nullptr, EINVAL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.address ? c.address : "(null)");
        ZirTest::CLogMark mark(DefaultLog);
        EXPECT_FALSE(m_net.Connect(m_policy, c.address, closedPort));
        const std::string expected = "Connected socket creation error : " + std::to_string(c.error) +
                                     ", destination : " + (c.address ? c.address : "") + ":" +
                                     std::to_string(closedPort);
        EXPECT_NE(mark.Since().find(expected), std::string::npos) << mark.Since();
        EXPECT_EQ(m_net.GetSessionCount(), 0u);
        EXPECT_EQ(m_policy->GetRefCount(), 1);
        EXPECT_EQ(m_net.GetPolicyUseCount(m_policy), 0u);
    }
    EXPECT_EQ(m_policy->GetOverlappedFactory().InUse(), 0u);
}

TEST_F(EngineTest, ConnectToPeerThatNeverAnswersGivesUpInAboutTwoSeconds)
{
    // A listener with a backlog of 0 that never accepts: once its queue is full, further
    // handshakes get no answer at all.
    const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(listenFd, 0), 0);
    const unsigned short port = LocalPort(listenFd);
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        sa.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        pollfd p{fd, POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;   // no answer within 300 ms: the queue is full
    }
    if (!full)
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listenFd);
        GTEST_SKIP() << "this kernel answers handshakes to a full listen queue";
    }

    ZirTest::CLogMark mark(DefaultLog);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_net.Connect(m_policy, "127.0.0.1", port));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    EXPECT_NE(mark.Since().find("Connected socket creation error : " + std::to_string(ETIMEDOUT)), std::string::npos);
    EXPECT_EQ(m_net.GetSessionCount(), 0u);
    EXPECT_EQ(m_policy->GetRefCount(), 1);
    for (int fd : fillers)
        ::close(fd);
    ::close(listenFd);
}

TEST_F(EngineTest, PolicyReleasedByServerLivesOnWithListenerAndSessions)
{
    const unsigned short port = Listen();
    ASSERT_NE(port, 0);
    m_policy->Release();   // the server lets go of its own reference at once
    CSessionPolicy* policy = m_policy;
    m_policy = nullptr;
    EXPECT_EQ(policy->GetRefCount(), 2);

    CLoopbackSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(client.SendAll("ECHO3\n", 6));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 1; }));
    char reply[6];
    EXPECT_EQ(client.RecvSome(reply, sizeof(reply), 5000), 6);
    EXPECT_EQ(policy->GetRefCount(), 3);   // the session holds one too
    EXPECT_TRUE(m_net.Destroy());          // frees the policy with its last reference
}

TEST_F(EngineTest, DestroyWithOpenSessionsAndOutstandingAcceptsFreesEverything)
{
    const unsigned short port = Listen(12);
    std::vector<CLoopbackSocket> clients(3);
    for (CLoopbackSocket& client : clients)
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
    // Every session has had its first pass (a session created but not yet processed would
    // rightly get only its disconnect event).
    ASSERT_TRUE(Pump([&] {
        if (Registry::Get().Count() != 3)
            return false;
        for (std::size_t i = 0; i < 3; ++i)
            if (Registry::Get().Snapshot(i).events != "C")
                return false;
        return true;
    }));
    ASSERT_TRUE(clients[0].SendAll("pending\n", 8));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_net.Destroy());
    // Twelve outstanding accepts and three sessions wind down promptly, not at the 5 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    for (CLoopbackSocket& client : clients)
        EXPECT_TRUE(client.WaitClosed(2000));
    Registry::Get().With([](auto& records) {
        for (auto& record : records)
        {
            EXPECT_TRUE(record->destroyed);
            EXPECT_EQ(record->events, "CD");
        }
        return 0;
    });
    EXPECT_EQ(m_policy->GetRefCount(), 1);
    EXPECT_EQ(m_policy->GetOverlappedFactory().InUse(), 0u);
    for (int cls = 0; cls < 7; ++cls)
        EXPECT_EQ(m_policy->GetBufferFactory().InUse(cls), 0u) << cls;
}

TEST_F(EngineTest, OutOfDescriptorsDoesNotSpinTheAcceptor)
{
    const unsigned short port = Listen(10);
    const CListener* listener = m_net.GetListener(0);
    // Client sockets are made first; then the limit leaves no descriptor for the accepts.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (dirent* entry = ::readdir(dir))
            highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(dir);
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Lower numbers that are free would still be handed out: fill them.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    const std::uint32_t before = listener->GetCompletedCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint32_t failedAccepts = listener->GetCompletedCount() - before;
    const std::size_t sessionsWhileExhausted = m_net.GetSessionCount();
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Ten accepts retrying every 100 ms make about 50 completions; a spinning acceptor makes
    // many thousands.
    EXPECT_GE(failedAccepts, 1u);
    EXPECT_LT(failedAccepts, 200u);
    EXPECT_EQ(sessionsWhileExhausted, 0u);
    // With descriptors back, the waiting connections become sessions.
    EXPECT_TRUE(Pump([&] { return m_net.GetSessionCount() == 3; }));
    for (int fd : clients)
        ::close(fd);
}

namespace
{
TEST_F(EngineTest, ConnectAsyncNeverWaitsAndJoinsAConnectUnderWay)
{
    // A peer that never answers: the call returns at once, the outcome follows on its own.
    ZirTest::CSilentListener silent;
    ASSERT_TRUE(silent.IsListening());
    std::atomic<int> failed{0};
    std::atomic<int> succeeded{0};
    auto done = [&](bool connected) { ++(connected ? succeeded : failed); };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_net.ConnectAsync(m_policy, "127.0.0.1", silent.Port(), done));
    ASSERT_TRUE(m_net.ConnectAsync(m_policy, "127.0.0.1", silent.Port(), done));  // joins the first
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(m_net.GetConnectingCount(), 1u);
    EXPECT_FALSE(m_net.ConnectAsync(m_policy, "not an address", 1, done));
    ASSERT_TRUE(Pump([&] { return failed == 2; }, 10000));
    EXPECT_EQ(m_net.GetConnectingCount(), 0u);

    // A peer that answers: a session of the connection, reported as connected.
    const unsigned short port = Listen();
    ASSERT_TRUE(m_net.ConnectAsync(m_policy, "127.0.0.1", port, done));
    ASSERT_TRUE(Pump([&] { return succeeded == 1 && m_net.GetSessionCount() == 2; }));
    EXPECT_EQ(failed, 2);

    // Destroy with a connect under way waits for it and leaves nothing behind.
    ASSERT_TRUE(m_net.ConnectAsync(m_policy, "127.0.0.1", silent.Port(), done));
    EXPECT_TRUE(m_net.Destroy());
    EXPECT_EQ(m_policy->GetRefCount(), 1);
}
} // namespace

// A ticking shard runs the first packet after a quiet spell at once, takes the next ones only
// at its tick, and a pass first collects what has arrived: with a tick far longer than the test,
// the second packet is parsed by the pass and not before.
TEST_F(EngineTest, ATickingShardTakesPacketsAtItsTickAndBeforeEachPass)
{
    CIOCPNet net;
    ASSERT_TRUE(net.SetWorkerSettings({1, 60000}));
    ASSERT_TRUE(net.Initialize());
    ASSERT_TRUE(net.AddListener(m_policy, "127.0.0.1", 0));
    CLoopbackSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", net.GetListenerPort(0)));
    ASSERT_TRUE(WaitUntil([&] { return Registry::Get().Count() == 1; }));

    ASSERT_TRUE(client.SendAll("first\n", 6));
    ASSERT_TRUE(WaitUntil([&] { return Registry::Get().Snapshot(0).parsed.size() == 1; }));
    ASSERT_TRUE(client.SendAll("second\n", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Registry::Get().Snapshot(0).parsed.size(), 1u) << "the shard woke for a packet within its tick";

    net.Process();   // connect event, then the pass runs what was collected first
    net.Process();
    EXPECT_EQ(Registry::Get().Snapshot(0).packets, (std::vector<std::string>{"first", "second"}));
    client.Close();
    EXPECT_TRUE(net.Destroy());
}
