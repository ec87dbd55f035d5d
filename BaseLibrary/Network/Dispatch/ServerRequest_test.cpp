/*
 * Checks the request table through its effects on real sessions: the references they carry, the
 * drop-function calls counted for each requester, and the time-out lines in the log. The fixture
 * makes three sessions with do-nothing dispatches per test, and the tests enter, sweep, answer and
 * drop requests between them. The table is shared by the whole process and outlives a test, so a
 * test has to empty it before its sessions are deleted.
 */
#include "BaseLibrary/Network/Dispatch/ServerRequest.h"

#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "TestSupport/LogText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
// This program reads the global logs back: its test processes must not share log files.
const auto* g_logDirectory = ::testing::AddGlobalTestEnvironment(new ZirTest::CProcessLogDirectory);

// Does the least a dispatch must do, because the tests need only its address and its session.
class CIdleDispatch : public CPacketDispatch
{
public:
    explicit CIdleDispatch(CSession& session) : CPacketDispatch(session) {}
    bool ParseData(char*, std::uint32_t& length) override
    {
        length = 0;
        return true;
    }
    bool Dispatch() override { return true; }
};

// Drop-function calls per requesting dispatch.
std::map<CPacketDispatch*, int> g_drops;
// Runs while the table holds its lock, so it only counts. The subscript creates a missing entry at
// 0, also when a test merely reads g_drops that way; checks that no call came therefore use count
// or empty.
void CountDrop(CPacketDispatch* requester)
{
    ++g_drops[requester];
}

// Sessions made by the real session manager (never attached to a socket) with idle dispatches.
class ServerRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The keys are addresses, and a dispatch of this test may get the address of one from an
        // earlier test.
        g_drops.clear();
        m_policy = CSessionPolicy::Create<CIdleDispatch>();
        ASSERT_NE(m_policy, nullptr);
        for (CSession*& session : m_sessions)
        {
            session = m_sessionMgr.CreateSession(m_policy);
            ASSERT_NE(session, nullptr);
            ASSERT_NE(session->GetDispatch(), nullptr);
        }
    }

    void TearDown() override
    {
        for (CSession* session : m_sessions)
            m_sessionMgr.Delete(session);
        m_policy->Release();
    }

    CPacketDispatch* Dispatch(int i) { return m_sessions[i]->GetDispatch(); }
    // The tests expect 0 with no request open, so the count equals the references held by the
    // table or by an answer.
    long Refs(int i) { return m_sessions[i]->GetRefCount(); }

    // Builds the complete expected line, so that session, number and target are compared along
    // with the message. The requester is dereferenced and must be live; the target is only printed
    // and may be null.
    static std::string TimeoutLine(CPacketDispatch* requester, std::uint32_t number, CPacketDispatch* target)
    {
        char text[256];
        ZirLogFormat(text, sizeof(text), "SS:0x%p/DP:0x%p/IP:%15s/Request:%d/DstDP:0x%p/Request Removed(By Timeout)",
                      static_cast<void*>(&requester->GetSession()), static_cast<void*>(requester),
                      requester->GetSession().GetRemoteAddrText(), static_cast<int>(number),
                      static_cast<void*>(target));
        return text;
    }

    CSessionMgr m_sessionMgr;
    CSessionPolicy* m_policy = nullptr;
    CSession* m_sessions[3] = {};
};

TEST_F(ServerRequestTest, TimedOutRequestIsDroppedByItsLastSweepWithOneMessage)
{
    CServerRequest& requests = CServerRequest::GetInstance();
    ZirTest::CLogMark mark(DefaultLog);

    const std::uint32_t slow = requests.AddRequest(Dispatch(0), Dispatch(1), 3, &CountDrop);
    const std::uint32_t quick = requests.AddRequest(Dispatch(2), nullptr, 1, &CountDrop);
    ASSERT_NE(slow, 0u);
    ASSERT_NE(quick, 0u);
    EXPECT_NE(slow, quick);
    EXPECT_EQ(Refs(0), 1);
    EXPECT_EQ(Refs(1), 1);
    EXPECT_EQ(Refs(2), 1);

    requests.RemoveTimeoutRequest(); // quick goes, slow has 2 left
    EXPECT_EQ(g_drops[Dispatch(2)], 1);
    EXPECT_EQ(Refs(2), 0);
    requests.RemoveTimeoutRequest();
    EXPECT_EQ(g_drops.count(Dispatch(0)), 0u);
    EXPECT_EQ(Refs(0), 1);
    requests.RemoveTimeoutRequest(); // third sweep after entering
    EXPECT_EQ(g_drops[Dispatch(0)], 1);
    EXPECT_EQ(Refs(0), 0);
    EXPECT_EQ(Refs(1), 0);
    EXPECT_EQ(requests.GetCount(), 0u);

    requests.RemoveTimeoutRequest();
    EXPECT_EQ(g_drops[Dispatch(0)], 1);

    const std::string logged = mark.Since();
    EXPECT_EQ(ZirTest::CountOf(logged, TimeoutLine(Dispatch(0), slow, Dispatch(1))), 1) << logged;
    EXPECT_EQ(ZirTest::CountOf(logged, TimeoutLine(Dispatch(2), quick, nullptr)), 1) << logged;
    EXPECT_EQ(ZirTest::CountOf(logged, "[Rt-CServerRequest::RemoveTimeoutRequest]"), 2) << logged;
}

TEST_F(ServerRequestTest, RequestWithoutTimeGoesWithTheFirstSweep)
{
    CServerRequest& requests = CServerRequest::GetInstance();
    // The count is unsigned: taking 1 from 0 would wrap to 4294967295 and keep the entry for that
    // many sweeps.
    ASSERT_NE(requests.AddRequest(Dispatch(0), nullptr, 0, &CountDrop), 0u);
    requests.RemoveTimeoutRequest();
    EXPECT_EQ(g_drops[Dispatch(0)], 1);
    EXPECT_EQ(Refs(0), 0);
}

TEST_F(ServerRequestTest, AnswerHandsRequesterOverWithItsReferenceAndSkipsTheDropFunction)
{
    CServerRequest& requests = CServerRequest::GetInstance();
    const std::uint32_t number = requests.AddRequest(Dispatch(0), Dispatch(1), 5, &CountDrop);
    ASSERT_NE(number, 0u);
    {
        CServerRequest::CAnswer answer = requests.AnswerRequest(number);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.GetDispatch(), Dispatch(0));
        EXPECT_EQ(Refs(0), 1); // held by the answer now
        EXPECT_EQ(Refs(1), 0); // the target's is given back at once
        EXPECT_FALSE(requests.AnswerRequest(number));
    }
    EXPECT_EQ(Refs(0), 0);
    // One sweep more than the 5 the entry was given, so an entry left behind would have been
    // dropped and counted by now.
    for (int i = 0; i < 6; ++i)
        requests.RemoveTimeoutRequest();
    EXPECT_TRUE(g_drops.empty());
    EXPECT_FALSE(requests.AnswerRequest(0));
    EXPECT_EQ(requests.AddRequest(nullptr, Dispatch(1), 5, &CountDrop), 0u);
    EXPECT_EQ(Refs(1), 0);
}

// Shutdown cannot be undone in this process, so this test comes last in the file.
TEST_F(ServerRequestTest, ShutdownRefusesNewEntriesAndDropsEveryEntryOnceWithoutMessage)
{
    CServerRequest& requests = CServerRequest::GetInstance();
    ZirTest::CLogMark mark(DefaultLog);
    ASSERT_NE(requests.AddRequest(Dispatch(0), Dispatch(2), 30, &CountDrop), 0u);
    ASSERT_NE(requests.AddRequest(Dispatch(1), Dispatch(2), 30, &CountDrop), 0u);
    // Without a drop function the entry must still go and return its reference, but nothing is
    // counted: session 1 has two entries and ends with one call.
    ASSERT_NE(requests.AddRequest(Dispatch(1), nullptr, 30, nullptr), 0u);
    EXPECT_EQ(Refs(1), 2);
    EXPECT_EQ(Refs(2), 2);

    requests.SetShutdown();
    EXPECT_EQ(requests.AddRequest(Dispatch(0), nullptr, 30, &CountDrop), 0u);
    // SetShutdown alone drops nothing and the refused call takes no reference, so the 1 from the
    // first entry remains.
    EXPECT_EQ(Refs(0), 1);

    requests.RemoveAll();
    EXPECT_EQ(requests.GetCount(), 0u);
    EXPECT_EQ(g_drops[Dispatch(0)], 1);
    EXPECT_EQ(g_drops[Dispatch(1)], 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Refs(i), 0) << i;
    EXPECT_EQ(mark.Since().find("Request Removed"), std::string::npos);
}
} // namespace
