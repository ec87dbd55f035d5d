// The console's client network against a stand-in server on loopback: connect, delivery limits,
// split and compressed packets, a broken stream, a refused connect, and the peer's close.

#include "ClientNet/TCPSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ClientNet/ClientEventHandler.h"
#include "ClientNet/SessionMgr.h"
#include "TestSupport/LoopbackNet.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{
using namespace ClientNet;

// What the session did, in order: "open:<code>", "packet:<cmd>:<body>", "close".
struct CRecord
{
    std::vector<std::string> events;
    std::vector<std::string> bodies;
    bool handlerDeleted = false;
    std::function<void(CSession&, int)> onOpen;
};

class CRecordingHandler : public CClientEventHandler
{
public:
    CRecordingHandler(CSessionMgr& manager, CRecord& record, std::uint32_t maxDispatch = 30)
        : CClientEventHandler(maxDispatch, manager), m_record(record)
    {
    }
    ~CRecordingHandler() override { m_record.handlerDeleted = true; }

    int OnOpen(CSession& session, int error) override
    {
        m_record.events.push_back("open:" + std::to_string(error));
        if (m_record.onOpen)
            m_record.onOpen(session, error);
        return 0;
    }
    int OnClose(CSession& session) override
    {
        m_record.events.push_back("close");
        (void)GetManager().MarkForRemoval(&session); // the console's way: owned and removed
        return 0;
    }
    int ProcessPacket(CSession&, const char* packet, const sockaddr_in& peer) override
    {
        const auto* h = reinterpret_cast<const PacketHeader*>(packet);
        const std::size_t length = h->Len & PacketHeader::LengthMask;
        m_record.events.push_back("packet:" + std::to_string(h->Cmd));
        m_record.bodies.push_back(std::string(packet + 12, length - 12));
        m_lastPeerPort = ntohs(peer.sin_port);
        m_lastLengthWord = h->Len;
        // A handler that takes its time, as one on a large farm does.
        for (const auto until = std::chrono::steady_clock::now() + m_costPerPacket; std::chrono::steady_clock::now() < until;)
        {
        }
        return 0;
    }
    std::chrono::steady_clock::duration m_costPerPacket{};
    unsigned m_lastPeerPort = 0;
    std::uint16_t m_lastLengthWord = 0;

private:
    CRecord& m_record;
};

// A listening socket on 127.0.0.1 that accepts one connection at a time.
class CStandInServer
{
public:
    CStandInServer()
    {
        unsigned short port = 0;
        m_listen = ZirTest::ListenOnLoopback(port, 8);
        EXPECT_GE(m_listen, 0);
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_address.sin_port = htons(port);
    }
    ~CStandInServer()
    {
        CloseClient();
        ::close(m_listen);
    }
    const sockaddr_in& Address() const { return m_address; }
    bool Accept(int timeoutMs = 2000)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }
    void Send(const std::string& bytes)
    {
        ASSERT_EQ(::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Whatever arrives within timeoutMs, until `want` bytes came.
    std::string Receive(std::size_t want, int timeoutMs = 2000)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    int Fd() const { return m_client; }
    void CloseClient()
    {
        if (m_client >= 0)
            ::close(m_client);
        m_client = -1;
    }

private:
    int m_listen = -1;
    int m_client = -1;
    sockaddr_in m_address{};
};

// A crypt-wrapped packet of command cmd with the given body.
std::string Packet(std::uint8_t cmd, const std::string& body)
{
    std::string p(12, '\0');
    p += body;
    EXPECT_TRUE(PacketWrap::WrapCrypt(p.data(), p.size(), cmd, 0, 0));
    return p;
}

class ClientSessionTest : public testing::Test
{
protected:
    // A session a test leaves open is registered not owned (the application's to delete): hand
    // it to the manager, which deletes owned sessions when it goes.
    ~ClientSessionTest() override
    {
        if (m_session != nullptr && m_manager.HasSession(m_session))
            (void)m_manager.MarkForRemoval(m_session);
    }

    // Opens a session to the stand-in server and pumps until it is connected and accepted.
    CTCPSession* OpenConnected(std::uint32_t maxDispatch = 30)
    {
        auto* handler = new CRecordingHandler(m_manager, m_record, maxDispatch);
        m_handler = handler;
        auto* session = new CTCPSession(m_manager, handler);
        m_session = session;
        EXPECT_EQ(session->Open(m_server.Address()), 0);
        EXPECT_TRUE(m_record.events.empty()) << "a connect completes in a later pass, never inside Open";
        EXPECT_TRUE(m_server.Accept());
        PumpUntil([&] { return !m_record.events.empty(); });
        EXPECT_EQ(m_record.events, std::vector<std::string>{"open:0"});
        EXPECT_TRUE(session->IsConnected());
        m_record.events.clear();
        return session;
    }
    // HandleEvents until pred holds (at most 2 s).
    void PumpUntil(const std::function<bool()>& pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!pred() && std::chrono::steady_clock::now() < deadline)
        {
            m_manager.HandleEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Lets the bytes sent by the server arrive, then makes one pass.
    void PassAfterArrival()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_manager.HandleEvents();
    }

    CStandInServer m_server;
    CSessionMgr m_manager;
    CRecord m_record;
    CRecordingHandler* m_handler = nullptr;
    CTCPSession* m_session = nullptr;
};

TEST_F(ClientSessionTest, ThirtyOnePacketsAreDeliveredAsThirtyAndOneInOrder)
{
    CTCPSession* session = OpenConnected();
    std::string burst;
    for (int i = 0; i < 31; ++i)
        burst += Packet(static_cast<std::uint8_t>(i), "body" + std::to_string(i));
    m_server.Send(burst);

    PassAfterArrival();
    ASSERT_EQ(m_record.events.size(), 30u);
    EXPECT_EQ(m_record.events.front(), "packet:0");
    EXPECT_EQ(m_record.events.back(), "packet:29");
    EXPECT_EQ(m_record.bodies[17], "body17");
    EXPECT_EQ(m_handler->GetQueuedCount(), 1u);

    m_manager.HandleEvents();
    ASSERT_EQ(m_record.events.size(), 31u);
    EXPECT_EQ(m_record.events.back(), "packet:30");
    EXPECT_EQ(m_handler->m_lastPeerPort, ntohs(m_server.Address().sin_port)) << "blocks carry the peer address";
    EXPECT_TRUE(m_manager.HasSession(session));
}

TEST_F(ClientSessionTest, ATimeBudgetDeliversABacklogOverSeveralPassesInOrder)
{
    // No count limit, 10 ms per pass, 20 us per packet: 10,000 packets need about 20 passes, far
    // fewer than thirty a pass would, and no pass holds the thread much beyond its budget.
    CTCPSession* session = OpenConnected(CClientEventHandler::Unlimited);
    m_handler->SetDispatchBudget(std::chrono::milliseconds(10));
    m_handler->m_costPerPacket = std::chrono::microseconds(20);
    constexpr int Count = 10000;
    std::string burst;
    for (int i = 0; i < Count; ++i)
        burst += Packet(static_cast<std::uint8_t>(i % 200), std::to_string(i));
    m_server.Send(burst);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    int passes = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    std::size_t firstPass = 0;
    // A pass on a loaded machine can lose its budget to the scheduler, or find only part of the
    // burst read: one pass of the many must show that passes are not cut at thirty.
    std::size_t largestPass = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_record.bodies.size() < Count && std::chrono::steady_clock::now() < deadline)
    {
        const std::size_t before = m_record.bodies.size();
        const auto started = std::chrono::steady_clock::now();
        m_manager.HandleEvents();
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
        largestPass = std::max(largestPass, m_record.bodies.size() - before);
        ++passes;
        if (passes == 1)
        {
            firstPass = m_record.bodies.size();
            ASSERT_TRUE(m_handler->GetOldestQueuedTakenIn().has_value()) << "the rest waits, with its arrival time";
            EXPECT_LE(*m_handler->GetOldestQueuedTakenIn(), std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the window's own work between passes
    }
    ASSERT_EQ(m_record.bodies.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; i += 997)
        EXPECT_EQ(m_record.bodies[i], std::to_string(i));
    EXPECT_GT(largestPass, 30u) << "a pass is not cut at thirty packets";
    EXPECT_LT(firstPass, static_cast<std::size_t>(Count)) << "a pass stops when its budget is spent";
    EXPECT_GE(passes, 3);
    EXPECT_LT(passes, Count / 30);
    EXPECT_LT(longest, std::chrono::milliseconds(250)) << "a pass stops soon after its budget";
    EXPECT_FALSE(m_handler->GetOldestQueuedTakenIn().has_value());
    EXPECT_TRUE(m_manager.HasSession(session));
}

TEST_F(ClientSessionTest, SplitAndCompressedPacketsArriveWhole)
{
    OpenConnected();
    const std::string body(3000, 'x');
    const std::string whole = Packet(7, body + "end");
    m_server.Send(whole.substr(0, 5)); // not even a whole header
    PassAfterArrival();
    m_server.Send(whole.substr(5, 1000));
    PassAfterArrival();
    EXPECT_TRUE(m_record.events.empty());
    m_server.Send(whole.substr(1005));
    PassAfterArrival();
    ASSERT_EQ(m_record.bodies.size(), 1u);
    EXPECT_EQ(m_record.bodies[0], body + "end");

    // A compressed packet comes out with its uncompressed body and length.
    std::string source(12, '\0');
    source += std::string(5000, 'z');
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped.size();
    ASSERT_TRUE(PacketWrap::WrapCompress(wrapped.data(), size, source.data(), source.size(), 9, 0, 0));
    wrapped.resize(size);
    ASSERT_LT(wrapped.size(), 1000u);
    m_server.Send(wrapped);
    PassAfterArrival();
    ASSERT_EQ(m_record.bodies.size(), 2u);
    EXPECT_EQ(m_record.bodies[1], std::string(5000, 'z'));
    EXPECT_EQ(m_handler->m_lastLengthWord, PacketHeader::CompressedFlag | 5012);
}

TEST_F(ClientSessionTest, BadStartByteEndsDeliveryFromTheConnection)
{
    OpenConnected();
    std::string bad = Packet(3, "second");
    bad[0] = 0x7E;
    CaptureStderr();
    m_server.Send(Packet(2, "first") + bad + Packet(4, "third"));
    PassAfterArrival();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("ClientNet::CClientEventHandler::OnReceived - Packet header is invalid. Not equal startbit\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ClientNet::CTCPSession::Recv - TCP Packet is Invalid\n"), std::string::npos) << err;
    EXPECT_EQ(m_record.events, std::vector<std::string>{"packet:2"}) << "packets before the bad one stay delivered";

    CaptureStderr();
    m_server.Send(Packet(5, "later"));
    PassAfterArrival();
    err = GetCapturedStderr();
    EXPECT_NE(err.find("ClientNet::CTCPSession::Recv - TCP Packet is Invalid\n"), std::string::npos) << err;
    EXPECT_EQ(m_record.events.size(), 1u);

    // More than the receive block holds still arrives and is dropped; the close is still seen.
    CaptureStderr();
    for (int i = 0; i < 10; ++i) // in pieces, so that no socket buffer has to hold it all
    {
        m_server.Send(std::string(7000, 'q'));
        PassAfterArrival();
    }
    m_server.CloseClient();
    PumpUntil([&] { return !m_record.events.empty() && m_record.events.back() == "close"; });
    (void)GetCapturedStderr();
    EXPECT_EQ(m_record.events, (std::vector<std::string>{"packet:2", "close"}));
    EXPECT_EQ(m_manager.GetSessionCount(), 0u);
}

// A compressed packet of command cmd whose body unwraps to `bytes` bytes.
std::string CompressedPacket(std::uint8_t cmd, std::size_t bytes)
{
    std::string source(12, '\0');
    source += std::string(bytes, 'z');
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped.size();
    EXPECT_TRUE(PacketWrap::WrapCompress(wrapped.data(), size, source.data(), source.size(), cmd, 0, 0));
    wrapped.resize(size);
    return wrapped;
}

TEST_F(ClientSessionTest, WhatWaitsToBeHandledStaysWithinTheBudgetAndAFloodIsClosedWithOneLine)
{
    // A console slower than its peer: one packet a pass. What it has not handled stays below the
    // budget; the rest waits in the socket, and nothing is lost.
    OpenConnected(1);
    m_handler->GetReceiveBudget().SetLimit(256 * 1024);
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += Packet(1, std::string(4000, 'a') + std::to_string(i));
    std::thread sender([&] { m_server.Send(burst); });
    std::size_t mostHeld = 0;
    for (int pass = 0; pass < 400 && m_record.bodies.size() < 300; ++pass)
    {
        m_manager.HandleEvents();
        mostHeld = std::max(mostHeld, m_handler->GetReceiveBudget().GetHeld());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pass == 50)
            m_handler->SetMaxDispatch(CClientEventHandler::Unlimited);  // the console catches up
    }
    sender.join();
    PumpUntil([&] { return m_record.bodies.size() == 300; });
    ASSERT_EQ(m_record.bodies.size(), 300u);
    EXPECT_EQ(m_record.bodies[299], std::string(4000, 'a') + "299");
    EXPECT_LE(mostHeld, 256u * 1024);
    EXPECT_EQ(m_handler->GetReceiveBudget().GetHeld(), 0u);

    // Packets that unwrap to far more than they weigh: the one that would pass the budget closes
    // the connection, said in one line.
    m_handler->SetMaxDispatch(1);
    std::string bomb;
    for (int i = 0; i < 200; ++i)
        bomb += CompressedPacket(2, 5000);
    CaptureStderr();
    std::thread bomber([&] { m_server.Send(bomb); });
    PumpUntil([&] { return !m_record.events.empty() && m_record.events.back() == "close"; });
    const std::string err = GetCapturedStderr();
    bomber.join();
    EXPECT_EQ(m_record.events.back(), "close");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("ClientNet::CClientEventHandler::OnReceived - the peer sent more packets than the console could "
                       "handle"),
              std::string::npos)
        << err;
    EXPECT_EQ(m_manager.GetSessionCount(), 0u);
}

TEST_F(ClientSessionTest, APeerThatKeepsTheConsoleFullIsClosedWithOneLine)
{
    // One packet a pass, and a peer that sends far more than that: held back for the hold limit,
    // then closed.
    OpenConnected(1);
    m_handler->GetReceiveBudget().SetLimit(1024 * 1024);
    m_handler->GetReceiveBudget().SetHoldLimit(std::chrono::milliseconds(300));
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += Packet(1, std::string(2000, 'f'));
    std::thread flooder([&] {
        for (std::size_t sent = 0; sent < burst.size();)
        {
            const ssize_t n = ::send(m_server.Fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    });
    CaptureStderr();
    PumpUntil([&] { return !m_record.events.empty() && m_record.events.back() == "close"; });
    const std::string err = GetCapturedStderr();
    m_server.CloseClient();
    flooder.join();
    ASSERT_FALSE(m_record.events.empty());
    EXPECT_EQ(m_record.events.back(), "close");
    EXPECT_LT(m_record.events.size(), 1000u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("the peer has sent faster than the console handles for 0 s"), std::string::npos) << err;
}

TEST_F(ClientSessionTest, PeerCloseDeliversEverythingReceivedBeforeOnClose)
{
    OpenConnected(2); // two per pass, so most packets are still queued at the close
    std::string burst;
    for (int i = 0; i < 12; ++i)
        burst += Packet(static_cast<std::uint8_t>(40 + i), std::string(100, 'a'));
    m_server.Send(burst);
    m_server.CloseClient();
    PumpUntil([&] { return m_handler == nullptr || m_record.handlerDeleted; });

    ASSERT_EQ(m_record.events.size(), 13u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(m_record.events[i], "packet:" + std::to_string(40 + i));
    EXPECT_EQ(m_record.events.back(), "close");
    EXPECT_TRUE(m_record.handlerDeleted) << "the owned session is deleted with its handler";
    EXPECT_EQ(m_manager.GetSessionCount(), 0u);
}

TEST_F(ClientSessionTest, QueuedBlocksAreSentInOrderAndMarkForRemovalClosesAfterSending)
{
    CTCPSession* session = OpenConnected();
    std::string expected;
    for (int i = 0; i < 45; ++i) // more than the 20 sends of one pass
    {
        const std::string p = Packet(static_cast<std::uint8_t>(i), std::string(200, static_cast<char>('a' + i % 26)));
        CNetworkMsgBlock* block = session->AllocSendBlock(p.size());
        ASSERT_NE(block, nullptr);
        std::memcpy(block->WritePtr(), p.data(), p.size());
        block->AdvanceWrite(p.size());
        session->SendPending(block);
        expected += p;
    }
    EXPECT_EQ(session->GetSendQueueCount(), 45u);
    m_manager.HandleEvents();
    EXPECT_GT(session->GetSendQueueCount(), 0u) << "a pass makes at most 20 sends";
    ASSERT_EQ(m_manager.MarkForRemoval(session), 0);
    m_manager.HandleEvents(); // tear-down sends the rest before closing
    EXPECT_EQ(m_record.events, std::vector<std::string>{"close"});
    EXPECT_EQ(m_server.Receive(expected.size()), expected);
    EXPECT_EQ(m_manager.GetSessionCount(), 0u);
    EXPECT_EQ(m_manager.MarkForRemoval(session), -1) << "the entry is gone";
    EXPECT_GE(m_manager.GetFreeBlockCount(), CSessionMgr::InitialBlocks) << "every block is back in the pool";
}

TEST(ClientSession, RefusedConnectReportsTheErrorAndIsTornDownInTheSamePass)
{
    ZirTest::CReservedPort refused;
    CSessionMgr manager;
    CRecord record;
    record.onOpen = [&](CSession& session, int error) {
        if (error != 0)
            (void)manager.MarkForRemoval(&session);
    };
    auto* session = new CTCPSession(manager, new CRecordingHandler(manager, record));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(refused.Port());
    ASSERT_EQ(session->Open(address), 0) << "the refusal arrives as a connect completion";
    EXPECT_EQ(session->AllocSendBlock(100), nullptr) << "nothing can be sent before the connect completed";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!record.handlerDeleted && std::chrono::steady_clock::now() < deadline)
        manager.HandleEvents();
    ASSERT_EQ(record.events.size(), 2u);
    EXPECT_EQ(record.events[0], "open:" + std::to_string(ECONNREFUSED));
    EXPECT_EQ(record.events[1], "close");
    EXPECT_TRUE(record.handlerDeleted);
}

TEST(ClientSession, OpenFailuresPrintTheirLine)
{
    CSessionMgr manager;
    CTCPSession noHandler(manager, nullptr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    CaptureStderr();
    EXPECT_EQ(noHandler.Open(address), -1);
    EXPECT_EQ(GetCapturedStderr(), "ClientNet::CTCPSession::Open - Invalid Session, Can't open now.\n");
    EXPECT_EQ(manager.GetSessionCount(), 0u);

    CRecord record;
    auto* session = new CTCPSession(manager, new CRecordingHandler(manager, record));
    address.sin_addr.s_addr = htonl(INADDR_BROADCAST); // what an empty address text becomes
    address.sin_port = htons(1);
    CaptureStderr();
    const int result = session->Open(address);
    const std::string err = GetCapturedStderr();
    if (result == -1)
    {
        EXPECT_EQ(err.rfind("ClientNet::CTCPSession::Open - Connect error : ", 0), 0u) << err;
        delete session;
    }
    else
    {
        // Some systems report the unreachable address as the connect's outcome instead.
        (void)manager.MarkForRemoval(session);
        manager.HandleEvents();
    }
}
} // namespace
