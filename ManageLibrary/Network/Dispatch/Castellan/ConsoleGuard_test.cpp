// The console port against peers that do not behave: consoles that never log in, floods of
// waiting packets, more connections than the port admits, password guessing, logins from a
// foreign address. A real network engine on loopback with castellan's console policy and its
// admission validator, pumped by a thread of the test, which plays the process thread; the
// castellan context (account manager, admission, settings) is the test's own, over a temporary
// database.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "TestSupport/CastellanDispatchTestSupport.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/WirePeer.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
using namespace ServerManage;
using Clock = std::chrono::steady_clock;

class ConsoleGuardTest : public ::testing::Test
{
protected:
    void SetUp() override { Open(); }
    // castellan's console port with `settings` (SetUp opens one with the defaults).
    void Open(const CCastellanSettings& settings = {})
    {
        Close();
        m_castellan = std::make_unique<ZirTest::CTestCastellan>(settings);
        m_castellan->AddAccount("alice", "pw", GENERAL, "127.0.0.1");
        m_castellan->AddAccount("bob", "pw", GENERAL, "127.0.0.6");
        m_castellan->AddAccount("carol", "pw", GENERAL, "127.0.0.4");
        // The account manager's own throttle settings, as castellan starts with them.
        Users().GetThrottle().SetSettings(CLoginThrottle::Settings{});
        m_net = std::make_unique<CIOCPNet>();
        ASSERT_TRUE(m_net->Initialize());
        auto* admission = new CConsoleAdmission::Validator(Admission());
        ASSERT_TRUE(m_net->AddListener(m_castellan->ConsolePolicy(), "127.0.0.1", 0, 10, admission));
        admission->Release();
    }
    CConsoleAdmission& Admission() { return m_castellan->Context().admission; }
    CToolUserManager& Users() { return m_castellan->Users(); }
    // Starts the test's process thread; settings of the account manager are made before.
    void Start()
    {
        m_pump = std::thread([this] {
            while (!m_stop)
            {
                m_net->Process();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void TearDown() override { Close(); }
    void Close()
    {
        m_stop = true;
        if (m_pump.joinable())
            m_pump.join();
        m_stop = false;
        if (m_net)
            m_net->Destroy();
        m_net.reset();
        m_castellan.reset();
    }
    unsigned short Port() const { return m_net->GetListenerPort(0); }

    // The engine goes before the context its sessions use.
    std::unique_ptr<ZirTest::CTestCastellan> m_castellan;
    std::unique_ptr<CIOCPNet> m_net;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

TEST_F(ConsoleGuardTest, ConsoleThatDoesNotLogInInTimeIsClosedOthersStay)
{
    CCastellanSettings settings;
    settings.loginTimeout = std::chrono::milliseconds(400);
    Open(settings);
    Start();
    ZirTest::CFakeConsole operatorConsole, idle;
    ASSERT_TRUE(operatorConsole.Connect(Port()));
    ASSERT_EQ(operatorConsole.Login("alice", "pw"), ERROR_NONE);
    ASSERT_TRUE(idle.Connect(Port()));
    EXPECT_TRUE(idle.WaitClosed(5000));
    // The operator, logged in, is still served after the time-out has passed for it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ZirTest::WirePacket answer;
    ASSERT_TRUE(operatorConsole.SendUser(CMD_USER_LIST, nullptr, 0));
    ASSERT_TRUE(operatorConsole.ReceiveCmd(CMD_USER_LIST, answer, 3000));
    EXPECT_EQ(answer.Error(), ERROR_NOT_ALLOWED);
}

TEST_F(ConsoleGuardTest, FloodOfWaitingPacketsClosesOnlyTheOffender)
{
    Start();
    ZirTest::CFakeConsole operatorConsole;
    ASSERT_TRUE(operatorConsole.Connect(Port()));
    ASSERT_EQ(operatorConsole.Login("alice", "pw"), ERROR_NONE);
    // 2,040 compressed packets of 17 bytes: each would wait in a 16 KiB buffer.
    std::string source(17, '\x11');
    std::string one(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t length = one.size();
    ASSERT_TRUE(PacketWrap::WrapCompress(one.data(), length, source.data(), source.size(), 0x55, 0, 0));
    one.resize(length);
    std::string flood;
    for (int i = 0; i < 2040; ++i)
        flood += one;
    ZirTest::CLoopbackSocket offender;
    ASSERT_TRUE(offender.Connect("127.0.0.1", Port(), "127.0.0.2", 2000));
    (void)offender.SendAll(flood.data(), flood.size(), 3000);
    EXPECT_TRUE(offender.WaitClosed(5000));

    // The budget it held is free again, and the others are served as before.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (CZirServerDispatch::GetGuestBytes() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CZirServerDispatch::GetGuestBytes(), 0u);
    ZirTest::CFakeConsole second;
    ASSERT_TRUE(second.Connect(Port(), "127.0.0.6"));
    EXPECT_EQ(second.Login("bob", "pw"), ERROR_NONE);
    ZirTest::WirePacket answer;
    ASSERT_TRUE(operatorConsole.SendUser(CMD_USER_LIST, nullptr, 0));
    EXPECT_TRUE(operatorConsole.ReceiveCmd(CMD_USER_LIST, answer, 3000));
}

// Waits (bounded) until `admission` counts `count` consoles not logged in.
bool WaitForCount(const CConsoleAdmission& admission, unsigned count, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (admission.GetCount() != count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return admission.GetCount() == count;
}

TEST_F(ConsoleGuardTest, AdmissionMakesRoomPerAddressAndInAll)
{
    CConsoleAdmission::Settings settings;
    settings.perAddress = 2;
    settings.total = 3;
    Admission().SetSettings(settings);
    Start();
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> crowd;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"})
    {
        crowd.push_back(std::make_unique<ZirTest::CFakeConsole>());
        ASSERT_TRUE(crowd.back()->Connect(Port(), from));
    }
    ASSERT_TRUE(WaitForCount(Admission(), 3));

    // A third from 127.0.0.2: its oldest makes room.
    ZirTest::CFakeConsole third;
    ASSERT_TRUE(third.Connect(Port(), "127.0.0.2"));
    EXPECT_TRUE(crowd[0]->WaitClosed(3000));
    EXPECT_FALSE(third.WaitClosed(200));
    EXPECT_EQ(Admission().GetCount(ZirTest::AddressValue("127.0.0.2")), 2u);
    // A newcomer from elsewhere finds the total taken: the oldest of the address holding most goes.
    ZirTest::CFakeConsole newcomer;
    ASSERT_TRUE(newcomer.Connect(Port(), "127.0.0.4"));
    EXPECT_EQ(newcomer.Login("carol", "pw"), ERROR_NONE);
    EXPECT_TRUE(crowd[1]->WaitClosed(3000));
    EXPECT_FALSE(crowd[2]->WaitClosed(300));
    EXPECT_FALSE(third.WaitClosed(100));
}

TEST_F(ConsoleGuardTest, AConsoleToldToGoWhileItsLoginWaitsHearsTheAnswerFirst)
{
    CConsoleAdmission::Settings settings;
    settings.perAddress = 1;
    Admission().SetSettings(settings);
    CLoginThrottle::Settings throttle;
    throttle.freeFailures = 0;  // every failed login's answer waits: the login stays pending
    throttle.firstDelay = std::chrono::milliseconds(600);
    Users().GetThrottle().SetSettings(throttle);
    Start();
    ZirTest::CFakeConsole first;
    ASSERT_TRUE(first.Connect(Port()));
    EXPECT_EQ(first.Login("alice", "wrong"), ERROR_WRONG_PASSWORD);  // one failure: the next waits
    ASSERT_TRUE(first.SendUser(CMD_AUTH_USER, ZirTest::MakeUserInfo("alice", "wrong again")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ZirTest::CFakeConsole second;  // the address's cap is taken: the first is told to go
    ASSERT_TRUE(second.Connect(Port()));
    ZirTest::WirePacket answer;
    ASSERT_TRUE(first.ReceiveCmd(CMD_AUTH_USER, answer, 5000));
    EXPECT_EQ(answer.Error(), ERROR_WRONG_PASSWORD);
    EXPECT_TRUE(first.WaitClosed(3000));
    EXPECT_FALSE(second.WaitClosed(200));
}

TEST_F(ConsoleGuardTest, ClosedConnectionStopsCountingWithoutAPass)
{
    // No process thread runs: only the workers see the connections come and go.
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> closing;
    for (int i = 0; i < 6; ++i)
    {
        closing.push_back(std::make_unique<ZirTest::CFakeConsole>());
        ASSERT_TRUE(closing.back()->Connect(Port(), "127.0.0.2"));
    }
    ASSERT_TRUE(WaitForCount(Admission(), 6));
    for (auto& console : closing)
        console->Close();
    EXPECT_TRUE(WaitForCount(Admission(), 0));
}

TEST_F(ConsoleGuardTest, SquattersOnTheOperatorsAddressDoNotKeepTheOperatorOut)
{
    // The tunnel's case: every console arrives from 127.0.0.1, a local user holds the cap.
    CConsoleAdmission::Settings settings;
    settings.perAddress = 8;
    Admission().SetSettings(settings);
    Start();
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> squatters;
    for (int round = 0; round < 3; ++round)
    {
        // The squatter re-opens what it lost, so the address is at its cap each time.
        while (squatters.size() < 8u + static_cast<std::size_t>(round))
        {
            squatters.push_back(std::make_unique<ZirTest::CFakeConsole>());
            ASSERT_TRUE(squatters.back()->Connect(Port(), "127.0.0.1"));
        }
        ASSERT_TRUE(WaitForCount(Admission(), 8));
        ZirTest::CFakeConsole operatorConsole;
        ASSERT_TRUE(operatorConsole.Connect(Port(), "127.0.0.1"));
        ASSERT_EQ(operatorConsole.Login("alice", "pw"), ERROR_NONE) << round;
        EXPECT_TRUE(squatters[static_cast<std::size_t>(round)]->WaitClosed(3000)) << round;
    }
}

TEST_F(ConsoleGuardTest, GuessedPasswordsAreSlowedForTheGuesserOnly)
{
    CLoginThrottle::Settings settings;
    settings.freeFailures = 1;
    settings.firstDelay = std::chrono::milliseconds(1500);
    Users().GetThrottle().SetSettings(settings);
    Start();
    ZirTest::CFakeConsole guesser;
    ASSERT_TRUE(guesser.Connect(Port()));
    EXPECT_EQ(guesser.Login("alice", "guess1"), ERROR_WRONG_PASSWORD);
    EXPECT_EQ(guesser.Login("alice", "guess2"), ERROR_WRONG_PASSWORD);
    // The next guess waits out its delay; another operator logs in meanwhile, answered first.
    const UserInfo guess = ZirTest::MakeUserInfo("alice", "guess3");
    ASSERT_TRUE(guesser.SendUser(CMD_AUTH_USER, guess));
    ZirTest::CFakeConsole other;
    ASSERT_TRUE(other.Connect(Port(), "127.0.0.6"));
    EXPECT_EQ(other.Login("bob", "pw"), ERROR_NONE);
    ZirTest::WirePacket answer;
    EXPECT_FALSE(guesser.ReceiveCmd(CMD_AUTH_USER, answer, 200));  // still held back
    ASSERT_TRUE(guesser.ReceiveCmd(CMD_AUTH_USER, answer, 5000));
    EXPECT_EQ(answer.Error(), ERROR_WRONG_PASSWORD);
}

TEST_F(ConsoleGuardTest, ForeignAddressLearnsNeitherPasswordsNorWhichIDsExistNorWhoIsIn)
{
    CLoginThrottle::Settings unthrottled;
    unthrottled.freeFailures = 100;  // the answers, not their delays, are looked at here
    Users().GetThrottle().SetSettings(unthrottled);
    Start();
    ZirTest::CFakeConsole alice;
    ASSERT_TRUE(alice.Connect(Port()));
    ASSERT_EQ(alice.Login("alice", "pw"), ERROR_NONE);
    // alice (logged in), bob (not) and an ID nobody has, with any password: one answer.
    for (const char* id : {"alice", "bob", "mallory", ""})
        for (const char* password : {"pw", "wrong", ""})
        {
            ZirTest::CFakeConsole foreign;
            ASSERT_TRUE(foreign.Connect(Port(), "127.0.0.9"));
            UserInfo answer{};
            EXPECT_EQ(foreign.Login(id, password, &answer), ERROR_WRONG_ADDRESS) << id << "/" << password;
            EXPECT_EQ(answer.dwIP, ZirTest::AddressValue("127.0.0.9"));  // the caller's own address
        }
    // From alice's own address: a wrong password is only that; "logged in" needs the right one.
    ZirTest::CFakeConsole second;
    ASSERT_TRUE(second.Connect(Port()));
    EXPECT_EQ(second.Login("alice", "wrong"), ERROR_WRONG_PASSWORD);
    EXPECT_EQ(second.Login("alice", "pw"), ERROR_ALREADY_LOGGED_IN);
}
} // namespace
