// End-to-end: castellan keeps answering its consoles while the outside world does not answer —
// a StatServer that never takes the connection (reconnected every second here) and a portal that
// never answers its reports.

#include "TestSupport/CastellanTestSupport.h"

namespace
{
using namespace CastellanTest;

TEST(OutsideWaitsTest, SilentStatServerAndPortalNeverDelayARelay)
{
    ZirTest::CSilentListener statServer;
    ZirTest::CSilentListener portal;
    ASSERT_TRUE(statServer.IsListening() && portal.IsListening());
    CInstallation inst;
    inst.AddAccount("master", "m-pass", MASTER);
    inst.AddMachine("127.0.0.2");
    inst.AddRunInfo(1, "127.0.0.2");
    inst.SetStatPort(statServer.Port());
    inst.WriteIni("[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\nSTAT_SERVER_IP=127.0.0.1\r\n"
                  "[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=1\r\nPELORIN_SERVER_IP=127.0.0.1\r\n"
                  "PELORIN_SERVER_PORT=" + std::to_string(portal.Port()) +
                  "\r\nMAX_GROUP_NAME=1\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\n");
    // Reconnects every 5 pulses (1 s) and reports every 100 pulses (20 s) instead of 30 s and 10 min.
    ASSERT_TRUE(inst.StartServer({"--test-timer-divisor", "30"}));
    auto manager = inst.LoggedInConsole("master", "m-pass");
    ASSERT_TRUE(manager->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master", "")));
    manager->Drain(300);
    auto agent = inst.ConnectedAgent("127.0.0.2");
    // An agent's counts give the portal report something to send.
    ASSERT_TRUE(agent->SendProcessInfo(1, 100, 1, {{0x02010302u, 50}}));
    // The agent is registered at castellan's next pulse.
    int first = -1;
    for (int i = 0; i < 30 && first != 0; ++i)
        first = manager->Command(CMD_RUN_PROCESS, 1);
    ASSERT_EQ(first, 0);
    // The counts count from the end of the pulse that took them in (a report made before that has
    // nothing to send and tries no portal): two pulses later they are there.
    manager->Drain(400);
    (void)inst.Command("report", "", 100);

    // Over several reconnects (each would hold a waiting thread for its 2 s time-out) every relay
    // is answered in under one connect time-out, and relays keep coming: a relay that waited for
    // a connect would take most of a time-out, and a few of them would use up the five seconds.
    // A loaded machine can hold one relay for over a second without any connect to blame.
    constexpr double ConnectTimeoutMs = 2000;
    double slowestMs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int relays = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(manager->Command(CMD_RUN_PROCESS, 1), 0);
        slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ++relays;
        char drain[65536];
        while (agent->Socket().RecvSome(drain, sizeof(drain), 0) > 0)
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(relays, 10);
    EXPECT_LT(slowestMs, ConnectTimeoutMs);
    // The connects did time out meanwhile, and the portal was tried.
    EXPECT_TRUE(inst.WaitForLog("Connected socket creation error : 110"));
    EXPECT_TRUE(inst.WaitForLog("Pelorin user send failed : connect failed - 110", 8000));
}
} // namespace
