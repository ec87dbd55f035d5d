// End-to-end: the metrics endpoint of the real castellan (--metrics) scraped before, during and
// after a short fan-out load of agents reporting to several logged-in consoles; the health check;
// and the refusals of bad --metrics values.

#include <cstdlib>
#include <sstream>

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/HttpGet.h"

namespace
{
using namespace CastellanTest;

std::uint32_t ServerId(unsigned zone, unsigned channel, unsigned group, unsigned type)
{
    return (zone << 24) | (channel << 16) | (group << 8) | type;
}

// The value of one sample ("name{labels}" exactly as written), or -1 when it is absent.
double Sample(const std::string& text, const std::string& series)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return -1;
}

class MetricsTest : public ::testing::Test
{
protected:
    static constexpr int Agents = 4;
    static constexpr int Rounds = 20;
    static constexpr int Consoles = 3;

    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        for (int i = 1; i < Consoles; ++i)
            m_inst.AddAccount(("monitor" + std::to_string(i)).c_str(), "w-pass", MONITORING);
        for (int a = 0; a < Agents; ++a)
        {
            const std::string machine = "127.0.0." + std::to_string(2 + a);
            m_inst.AddMachine(machine);
            m_inst.AddRunInfo(10 + a, machine);
        }
        m_inst.WriteIni("[PELORIN_SEND_USER_INFO]\r\nMAX_GROUP_NAME=2\r\nGROUP_KEY0=3\r\nGROUP_NAME0=Alpha\r\n"
                        "GROUP_KEY1=4\r\nGROUP_NAME1=Night \"Owls\"\r\n");
        ASSERT_TRUE(m_inst.StartServer({"--metrics", "127.0.0.1:0"}));
        std::size_t end = 0;
        ASSERT_TRUE(m_inst.Process().WaitForOutput("castellan metrics: http://127.0.0.1:", 5000, 0, &end));
        m_port = static_cast<std::uint16_t>(std::atoi(m_inst.Process().Output().c_str() + end));
        ASSERT_NE(m_port, 0);
    }

    std::string Scrape()
    {
        const ZirTest::HttpAnswer answer = ZirTest::HttpGet(m_port, "/metrics");
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
        return answer.body;
    }
    // Scrapes until the sample has the value (the figures are published once a second).
    bool WaitSample(const std::string& series, double value, std::string* text = nullptr)
    {
        std::string body;
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            body = Scrape();
            if (Sample(body, series) == value)
            {
                if (text)
                    *text = body;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << series << " never reached " << value << ":\n" << body;
        return false;
    }

    CInstallation m_inst;
    std::uint16_t m_port = 0;
};

TEST_F(MetricsTest, FiguresFollowAFanOutLoad)
{
    // Healthy once the process thread has published its first figures.
    ZirTest::HttpAnswer health = ZirTest::HttpGet(m_port, "/healthz");
    for (int attempt = 0; attempt < 50 && health.status != 200; ++attempt)
    {
        EXPECT_EQ(health.status, 503);
        EXPECT_EQ(health.body, "starting: the process thread has not reported yet\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        health = ZirTest::HttpGet(m_port, "/healthz");
    }
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(ZirTest::HttpGet(m_port, "/").status, 404);
    // Ready: both listeners open, the process thread reporting, the database answering.
    const ZirTest::HttpAnswer ready = ZirTest::HttpGet(m_port, "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");

    std::string before;
    ASSERT_TRUE(WaitSample("castellan_consoles_connected", 0, &before));
    EXPECT_EQ(Sample(before, "castellan_agents_connected"), 0);
    EXPECT_EQ(Sample(before, "castellan_logins_total"), 0);
    EXPECT_EQ(Sample(before, "castellan_known_machines"), Agents);
    EXPECT_EQ(Sample(before, "castellan_statserver_connected"), 0);
    EXPECT_NE(before.find("castellan_build_info{version=\"0.9.0"), std::string::npos);
    EXPECT_NE(before.find("castellan_users{group=\"4\",name=\"Night \\\"Owls\\\"\"} 0"), std::string::npos) << before;

    // Consoles: a manager, two monitors, and a refused login that stays connected.
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> consoles;
    consoles.push_back(m_inst.LoggedInConsole("master", "m-pass"));
    ASSERT_TRUE(consoles[0]->SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    consoles[0]->Drain(300);
    for (int i = 1; i < Consoles; ++i)
        consoles.push_back(m_inst.LoggedInConsole(("monitor" + std::to_string(i)).c_str(), "w-pass"));
    ZirTest::CFakeConsole refused;
    ASSERT_TRUE(refused.Connect(m_inst.ConsolePort()));
    EXPECT_NE(refused.Login("master", "wrong"), 0);

    // Agents: each reports a status and its user counts every round; every report goes to
    // every logged-in console.
    std::vector<std::unique_ptr<ZirTest::CFakeAgent>> agents;
    for (int a = 0; a < Agents; ++a)
        agents.push_back(m_inst.ConnectedAgent("127.0.0." + std::to_string(2 + a)));
    ASSERT_TRUE(WaitSample("castellan_agents_connected", Agents));
    for (int r = 1; r <= Rounds; ++r)
    {
        for (int a = 0; a < Agents; ++a)
        {
            ServerManage::ProcessStatus status{};
            status.dwRunID = 10 + a;
            status.dwProcessFlags = ServerManage::ProcessStatus::RunningFlag;
            if (a == 0 && r == Rounds)
            {
                // The figures our agent samples, in the record's rest.
                ServerManage::AgentStatusRest rest{};
                rest.processes = 3;
                rest.cpuPermille = 125;
                rest.residentKiB = 2048;
                ServerManage::EncodeAgentStatusRest(rest, status);
            }
            ASSERT_TRUE(agents[a]->SendProcessStatus({status}));
            const unsigned group = a < 2 ? 3 : 4;
            ASSERT_TRUE(agents[a]->SendProcessInfo(10 + a, 100 + a, 1, {{ServerId(1, 1 + a, group, 2), r * (a + 1)}}));
        }
    }
    for (auto& console : consoles)
        console->Drain(100);

    // Reports of one RunID within a pulse reach the consoles as the latest of them, and status
    // records of several agents share a packet: at least the last round's packets are relayed
    // (one status packet and each agent's counts), at most every report.
    std::string during;
    ASSERT_TRUE(WaitSample("castellan_users_all_groups", Rounds * 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    during = Scrape();
    const double relays = Sample(during, "castellan_relays_total{direction=\"to_consoles\"}");
    EXPECT_GE(relays, (1 + Agents) * Consoles);
    EXPECT_LE(relays, Agents * Rounds * 2 * Consoles);
    EXPECT_EQ(Sample(during, "castellan_consoles_connected"), Consoles + 1);
    EXPECT_EQ(Sample(during, "castellan_consoles_logged_in"), Consoles);
    EXPECT_EQ(Sample(during, "castellan_manager_present"), 1);
    EXPECT_EQ(Sample(during, "castellan_logins_total"), Consoles);
    EXPECT_EQ(Sample(during, "castellan_login_failures_total"), 1);
    EXPECT_GT(Sample(during, "castellan_relay_bytes_total{direction=\"to_consoles\"}"), relays * 12);
    EXPECT_EQ(Sample(during, "castellan_packets_total{direction=\"received\",command=\"4\",name=\"CMD_PROCESS_STATUS\"}"),
              Agents * Rounds);
    EXPECT_EQ(Sample(during, "castellan_packets_total{direction=\"received\",command=\"16\",name=\"CMD_AUTH_USER\"}"),
              Consoles + 1);
    // The last round's counts: agents 0 and 1 in group 3, agents 2 and 3 in group 4.
    EXPECT_EQ(Sample(during, "castellan_users{group=\"3\",name=\"Alpha\"}"), Rounds * (1 + 2));
    EXPECT_EQ(Sample(during, "castellan_users{group=\"4\",name=\"Night \\\"Owls\\\"\"}"), Rounds * (3 + 4));
    EXPECT_EQ(Sample(during, "castellan_users_all_groups"), Rounds * 10);
    EXPECT_EQ(Sample(during, "castellan_server_cpu_ratio{run_id=\"10\"}"), 0.125);
    EXPECT_EQ(Sample(during, "castellan_server_resident_bytes{run_id=\"10\"}"), 2048 * 1024);
    EXPECT_EQ(Sample(during, "castellan_server_processes{run_id=\"10\"}"), 3);
    EXPECT_EQ(Sample(during, "castellan_server_processes{run_id=\"11\"}"), -1) << "a record without figures";
    EXPECT_GT(Sample(during, "castellan_pulse_work_seconds_count"),
              Sample(before, "castellan_pulse_work_seconds_count"));
    EXPECT_EQ(Sample(during, "castellan_pulse_work_seconds_bucket{le=\"+Inf\"}"),
              Sample(during, "castellan_pulse_work_seconds_count"));
    // Rounds of well under a millisecond still add up: the work is measured in microseconds.
    EXPECT_GT(Sample(during, "castellan_pulse_work_seconds_sum"), 0);
    // The names and types pass the scrapers' own checker, where it is installed.
    if (std::filesystem::exists("/usr/bin/promtool"))
    {
        const std::string file = m_inst.Dir() / "scrape.txt";
        ZirTest::WriteFile(file, during);
        const std::string command = "/usr/bin/promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ZirTest::ReadFile(file + ".out");
    }

    // The manager's command goes to its agent.
    EXPECT_EQ(consoles[0]->Command(CMD_RUN_PROCESS, 10), ERROR_NONE);
    ASSERT_TRUE(WaitSample("castellan_relays_total{direction=\"to_agents\"}", 1));

    // Connections going away are counted down.
    refused.Close();
    agents.pop_back();
    ASSERT_TRUE(WaitSample("castellan_agents_connected", Agents - 1));
    ASSERT_TRUE(WaitSample("castellan_consoles_connected", Consoles));
    consoles.clear();
    std::string after;
    ASSERT_TRUE(WaitSample("castellan_consoles_logged_in", 0, &after));
    EXPECT_EQ(Sample(after, "castellan_consoles_connected"), 0);
    EXPECT_EQ(Sample(after, "castellan_manager_present"), 0);
    EXPECT_EQ(Sample(after, "castellan_logins_total"), Consoles) << "counters never go down";
}

TEST(MetricsOptionTest, BadValuesAreRefusedAndATakenPortStopsTheStart)
{
    for (const char* value : {"", "localhost:9100", "127.0.0.1:65536", "1.2.3:9100", "127.0.0.1:x", "300.0.0.1:1"})
    {
        CInstallation inst;
        ZirTest::CServerProcess& process = inst.Process();
        ASSERT_TRUE(process.Start(CastellanBinary(), {"--headless", "--metrics", value}, inst.Dir(),
                                  {"ZIR_RUNTIME_DIR=" + inst.RuntimeDir().string()}));
        ASSERT_TRUE(process.WaitExit(10000)) << value;
        EXPECT_EQ(process.ExitCode(), 2) << value;
        EXPECT_NE(process.Output().find("--metrics"), std::string::npos) << value << ": " << process.Output();
    }

    ZirTest::CTcpReceiver taken;
    CInstallation inst;
    ASSERT_TRUE(inst.StartServer({"--metrics", "127.0.0.1:" + std::to_string(taken.Port())}, false));
    ASSERT_TRUE(inst.Process().WaitExit(10000));
    EXPECT_NE(inst.Process().Output().find("castellan: metrics listener (--metrics): 127.0.0.1:" +
                                           std::to_string(taken.Port()) + ": Address already in use"),
              std::string::npos)
        << inst.Process().Output();
}
} // namespace
