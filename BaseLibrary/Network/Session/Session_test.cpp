#include <gtest/gtest.h>

#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "TestSupport/LogText.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/NetTestFixture.h"

using namespace ZirNetTest;
using ZirTest::CLoopbackSocket;

namespace
{
class SessionTest : public NetFixture
{
protected:
    // A client connected to a fresh listener, with its session added (not yet processed).
    void ConnectClient(CLoopbackSocket& client)
    {
        if (m_port == 0)
            m_port = Listen();
        ASSERT_NE(m_port, 0);
        const std::size_t records = Registry::Get().Count();
        const std::size_t sessions = m_net.GetSessionCount();
        ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
        ASSERT_TRUE(WaitUntil([&] { return Registry::Get().Count() > records && m_net.GetSessionCount() > sessions; }));
    }
    CSession* SessionOf(std::size_t index) { return Registry::Get().Snapshot(index).session; }
    std::string EventsOf(std::size_t index) { return Registry::Get().Snapshot(index).events; }

    unsigned short m_port = 0;
};

std::string ReadExactly(CLoopbackSocket& client, std::size_t length, int timeoutMs = 5000)
{
    std::string got;
    std::vector<char> chunk(65536);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < length && std::chrono::steady_clock::now() < end)
    {
        const int n = client.RecvSome(chunk.data(), chunk.size(), 200);
        if (n == 0)
            break;
        if (n > 0)
            got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}
} // namespace

TEST_F(SessionTest, ConnectPacketsDisconnectInOrderAndSplitPacketsArriveWhole)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));

    // "hello" is split over two receives; the first part waits in the receive buffer.
    ASSERT_TRUE(client.SendAll("hel", 3));
    ASSERT_TRUE(WaitUntil([&] { return SessionOf(0)->GetTotalReceived() == 3; }));
    ASSERT_TRUE(client.SendAll("lo\nworld\n", 9));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 2; }));
    client.Close();
    ASSERT_TRUE(Pump([&] { return m_net.GetSessionCount() == 0; }));

    const DispatchRecord record = Registry::Get().Snapshot(0);
    EXPECT_EQ(record.events, "CPPD");
    EXPECT_EQ(record.packets, (std::vector<std::string>{"hello", "world"}));
    EXPECT_TRUE(record.destroyed);
}

TEST_F(SessionTest, ClosedBeforeFirstPassGetsOnlyDisconnected)
{
    ZirTest::CLogMark mark(SessionLog);
    CLoopbackSocket client;
    ConnectClient(client);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return SessionOf(0)->GetState() == CSession::DISCONNECTED; }));

    m_net.Process();   // the disconnect event
    EXPECT_EQ(EventsOf(0), "D");
    EXPECT_EQ(m_net.GetSessionCount(), 1u);
    m_net.Process();   // eliminated one pass later
    EXPECT_EQ(m_net.GetSessionCount(), 0u);
    EXPECT_EQ(EventsOf(0), "D");

    const std::string log = mark.Since();
    EXPECT_NE(log.find("shutdown - Disconnected : dwReceivedBytes:0, ErrorCode:0]"), std::string::npos) << log;
    EXPECT_NE(log.find("/Eliminate Session"), std::string::npos);
    EXPECT_EQ(log.find("Connection Open - Process connected"), std::string::npos);
}

TEST_F(SessionTest, PacketsThatArriveJustBeforeTheCloseAreDispatchedBeforeDisconnected)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));

    // Both packets and the close are in before the next pass looks at the session.
    ASSERT_TRUE(client.SendAll("last\nwords\n", 11));
    ASSERT_TRUE(WaitUntil([&] { return SessionOf(0)->GetTotalReceived() == 11; }));
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return SessionOf(0)->GetState() == CSession::DISCONNECTED; }));
    m_net.Process();

    const DispatchRecord record = Registry::Get().Snapshot(0);
    EXPECT_EQ(record.events, "CPPD");
    EXPECT_EQ(record.packets, (std::vector<std::string>{"last", "words"}));
}

TEST_F(SessionTest, AddRefKeepsClosedSessionUntilRelease)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);
    EXPECT_EQ(session->AddRef(), 1);
    client.Close();
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "CD"; }));
    for (int i = 0; i < 5; ++i)
        m_net.Process();
    EXPECT_EQ(m_net.GetSessionCount(), 1u);
    EXPECT_FALSE(Registry::Get().Snapshot(0).destroyed);

    EXPECT_EQ(session->Release(), 0);
    m_net.Process();
    EXPECT_EQ(m_net.GetSessionCount(), 0u);
    EXPECT_TRUE(Registry::Get().Snapshot(0).destroyed);
}

TEST_F(SessionTest, QueuedBuffersGoOutInOrderFromCompletions)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);

    // Two small buffers and one far larger than a socket buffer (written in several parts).
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(session->SendPending(MakeBuffer(*session, "first|")));
    ASSERT_TRUE(session->SendPending(MakeBuffer(*session, "second|")));
    ASSERT_TRUE(session->SendPending(MakeBuffer(*session, big)));
    EXPECT_EQ(session->GetSendQueueCount(), 3u);

    // One pass starts the first send; the rest follow from completions alone.
    m_net.Process();
    const std::string expected = "first|second|" + big;
    const std::string got = ReadExactly(client, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(WaitUntil([&] { return session->GetTotalSendCompleted() == expected.size(); }));
    EXPECT_EQ(session->GetSendQueueCount(), 0u);
    // Every receive, send and accept kept its state inside its own overlapped record.
    EXPECT_EQ(COverlapped::GetHeapFallbackCount(), 0u);
}

TEST_F(SessionTest, FlushedBufferThatTheSocketTakesWholeIsDoneAtOnce)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);
    const std::size_t buffers = m_policy->GetBufferFactory().InUse(0);
    const std::size_t operations = m_policy->GetOverlappedFactory().InUse();

    // Written on the calling thread: counted, the buffer back in its pool, no send operation.
    ASSERT_TRUE(session->SendPending(MakeBuffer(*session, "reply|")));
    EXPECT_TRUE(session->FlushSend());
    EXPECT_EQ(session->GetTotalSendCompleted(), 6u);
    EXPECT_EQ(session->GetSendQueueCount(), 0u);
    EXPECT_EQ(m_policy->GetBufferFactory().InUse(0), buffers);
    EXPECT_EQ(m_policy->GetOverlappedFactory().InUse(), operations);
    char line[CSession::StatisticsSize];
    ASSERT_GT(session->GetStatistics(line, sizeof(line)), 0);
    EXPECT_NE(std::string(line).find("[m_dwTotalSendPending:    6][m_dwTotalSendCompleted:    6][m_dwSendPending:0]"),
              std::string::npos)
        << line;
    EXPECT_EQ(ReadExactly(client, 6), "reply|");
}

TEST_F(SessionTest, ManyQueuedBuffersLeaveInGatheredWritesInOrderWithoutASendOperation)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);
    const std::size_t operations = m_policy->GetOverlappedFactory().InUse();

    // More buffers than one gathered write takes: the flush loops until the queue is empty.
    const int count = CSession::MaxGatheredBuffers * 2 + 3;
    std::string expected;
    for (int i = 0; i < count; ++i)
    {
        const std::string part = std::to_string(i) + "|";
        expected += part;
        ASSERT_TRUE(session->SendPending(MakeBuffer(*session, part)));
    }
    EXPECT_TRUE(session->FlushSend());
    EXPECT_EQ(session->GetSendQueueCount(), 0u);
    EXPECT_EQ(session->GetTotalSendCompleted(), expected.size());
    EXPECT_EQ(m_policy->GetOverlappedFactory().InUse(), operations);
    EXPECT_EQ(ReadExactly(client, expected.size()), expected);
}

TEST_F(SessionTest, RepliesFlushedDuringTheSessionsOwnPassLeaveTogetherAtItsEnd)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);

    const std::string request = "FLUSH1\nFLUSH2\nFLUSH3\n";
    ASSERT_TRUE(client.SendAll(request.data(), request.size()));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 3; }));
    // No reply left at its own flush (the three may come in one pass or in several); all went
    // out, in order, when the passes ended.
    const std::vector<std::uint32_t> sent = Registry::Get().Snapshot(0).sentAtFlush;
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_LE(sent[i], 7u * i) << "reply " << i << " left before its pass ended";
    EXPECT_EQ(ReadExactly(client, request.size()), request);
    EXPECT_EQ(session->GetTotalSendCompleted(), request.size());
}

TEST_F(SessionTest, SendPendingOnClosedSessionLeavesBufferWithCaller)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);
    session->AddRef();
    session->CloseSession();

    CBufferFactory& buffers = m_policy->GetBufferFactory();
    const std::size_t before = buffers.InUse(0);
    CBuffer* buffer = MakeBuffer(*session, "late");
    EXPECT_FALSE(session->SendPending(buffer));
    EXPECT_EQ(buffers.InUse(0), before + 1);   // still out, still the caller's
    EXPECT_EQ(buffer->length(), 4u);
    buffer->Release();
    EXPECT_FALSE(session->SendPending(nullptr));
    session->Release();
}

TEST_F(SessionTest, RejectedDataOrFailedDispatchClosesOnlyThatSession)
{
    struct Case
    {
        const char* send;
        const char* logText;
    } const cases[] = {
        {"xxBADxx\n", "shutdown - Failed To Dispatch Packet : dwReceivedBytes:8"},
        {"FAIL\n", "CloseSocket - Failed Dispatch"},
    };
    CLoopbackSocket bystander;
    ConnectClient(bystander);
    std::size_t index = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.send);
        ZirTest::CLogMark mark(SessionLog);
        CLoopbackSocket client;
        ConnectClient(client);
        ASSERT_TRUE(Pump([&] { return EventsOf(index).find('C') != std::string::npos; }));
        ASSERT_TRUE(client.SendAll(c.send, std::strlen(c.send)));
        ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(index).destroyed; }));
        EXPECT_TRUE(client.WaitClosed(5000));
        EXPECT_EQ(EventsOf(index).back(), 'D');
        EXPECT_NE(mark.Since().find(c.logText), std::string::npos) << mark.Since();
        ++index;
    }
    // The other client is still served.
    ASSERT_TRUE(bystander.SendAll("ECHO1\n", 6));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 1; }));
    EXPECT_EQ(ReadExactly(bystander, 6), "ECHO1\n");
}

TEST_F(SessionTest, StatisticsOfSessionClosedWithReceiveOutstanding)
{
    ZirTest::CLogMark mark(SessionLog);
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(client.SendAll("ab\n", 3));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).packets.size() == 1; }));
    // The pass may run the packet before the worker that parsed it has counted the bytes and
    // posted the next receive (both under the session's lock, in one hold): wait for the count.
    ASSERT_TRUE(WaitUntil([&] { return SessionOf(0)->GetTotalReceived() == 3; }));
    SessionOf(0)->CloseSession();
    const std::string log = mark.Since();
    EXPECT_NE(log.find("InternalCloseSocket - SessionClose Called : 0"), std::string::npos) << log;
    const std::size_t at = log.find("InternalCloseSocket - Statistics : [m_hSocket:0x");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("[      CONNECTED][DiffTime(Sec):"), std::string::npos) << line;
    EXPECT_NE(line.find("[m_dwTotalReceived:    3][m_dwTotalSendPending:    0][m_dwTotalSendCompleted:    0]"
                        "[m_dwSendPending:0][m_dwRecvPending:1][m_nRefCount: 0][flags:0x01]"),
              std::string::npos)
        << line;
}

TEST_F(SessionTest, SlowPeerIsClosedAtSendQueueLimit)
{
    ZirTest::CLogMark mark(SessionLog);
    CLoopbackSocket slow;
    ConnectClient(slow);
    CLoopbackSocket other;
    ConnectClient(other);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C" && EventsOf(1) == "C"; }));
    CSession* session = SessionOf(0);

    // The slow client reads nothing; the queue grows until the limit refuses a buffer.
    const std::string chunk(65000, 'x');
    int accepted = 0;
    CBuffer* refused = nullptr;
    for (int i = 0; i < 1000 && refused == nullptr; ++i)
    {
        CBuffer* buffer = MakeBuffer(*session, chunk);
        if (session->SendPending(buffer))
        {
            ++accepted;
            (void)session->FlushSend();
        }
        else
            refused = buffer;
    }
    ASSERT_NE(refused, nullptr);
    refused->Release();
    EXPECT_GE(static_cast<std::uint64_t>(accepted) * chunk.size(), CSession::SendQueueLimit - chunk.size());
    EXPECT_EQ(session->GetState(), CSession::DISCONNECTED);
    EXPECT_NE(mark.Since().find("InternalCloseSocket - Slow peer"), std::string::npos);
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(0).destroyed; }));

    ASSERT_TRUE(other.SendAll("ECHO2\n", 6));
    ASSERT_TRUE(Pump([&] { return Registry::Get().Snapshot(1).packets.size() == 1; }));
    EXPECT_EQ(ReadExactly(other, 6), "ECHO2\n");
}

TEST_F(SessionTest, CloseAllGivesUpOnHeldSessionWhichStaysUntilShutdown)
{
    CLoopbackSocket client;
    ConnectClient(client);
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }));
    CSession* session = SessionOf(0);
    session->AddRef();   // never released: the holder forgot it

    CSessionMgr mgr;   // a manager of its own must not touch the engine's sessions
    EXPECT_TRUE(mgr.CloseAll(10));
    // The engine's shutdown gives up on the held session after its wait (short here: nothing
    // can release it), and frees it only once the workers have stopped and the port has
    // drained (the sanitizers check the rest).
    EXPECT_TRUE(m_net.Destroy(200));
    EXPECT_TRUE(Registry::Get().Snapshot(0).destroyed);
    EXPECT_EQ(EventsOf(0), "CD");
}
