// End-to-end: TLS on castellan's ports with the real program and certificates of the farm CA:
// consoles verifying castellan, agents proving their address, the plain wire beside TLS and
// refused when TLS is required, revocation on reload (connected agents included), loose key files refused at start.

#include <sys/stat.h>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "TestSupport/CastellanTestSupport.h"
#include "TestSupport/TlsPeer.h"

namespace
{
using namespace CastellanTest;
using ZirTest::CFakeAgent;
using ZirTest::CFakeConsole;
using ZirTest::CTlsPeer;

const std::string MachineA = "127.0.0.2";
const std::string MachineB = "127.0.0.3";
const std::string MachineC = "127.0.0.4";

class CastellanTlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddAccount("master", "m-pass", MASTER);
        m_inst.AddAccount("monitor", "w-pass", MONITORING);
        for (const std::string& machine : {MachineA, MachineB, MachineC})
        {
            m_inst.AddMachine(machine);
            m_inst.AddRunInfo(machine == MachineA ? 1 : machine == MachineB ? 2 : 3, machine);
        }
        bool created = false;
        std::string error;
        ASSERT_TRUE(m_ca.Init({"127.0.0.1"}, created, error)) << error;
        for (const std::string& machine : {MachineA, MachineB, MachineC})
            ASSERT_TRUE(m_ca.IssueAgent(machine, error)) << error;
    }

    std::vector<std::string> TlsArgs(bool requireTls)
    {
        std::vector<std::string> args = {"--tls-cert", m_ca.PathOf("castellan.pem"), "--tls-key",
                                         m_ca.PathOf("castellan.key"), "--tls-client-ca", m_ca.PathOf("farm-ca.pem")};
        if (requireTls)
            args.push_back("--require-tls");
        return args;
    }

    // What a console trusts: the farm CA.
    std::unique_ptr<CTlsContext> ConsoleTrust()
    {
        std::string error;
        auto context = CTlsContext::ForClient({m_ca.PathOf("farm-ca.pem"), "", "", ""}, error);
        EXPECT_TRUE(context) << error;
        return context;
    }
    // What an agent presents: the certificate issued for `identity`.
    std::unique_ptr<CTlsContext> AgentIdentity(const std::string& identity)
    {
        std::string error;
        auto context = CTlsContext::ForClient({m_ca.PathOf("farm-ca.pem"), "",
                                               m_ca.PathOf(CFarmCertificates::AgentCertFile(identity)),
                                               m_ca.PathOf(CFarmCertificates::AgentKeyFile(identity))},
                                              error);
        EXPECT_TRUE(context) << error;
        return context;
    }

    std::unique_ptr<CTlsPeer<CFakeAgent>> TlsAgent(const std::string& from, const std::string& identity)
    {
        auto agent = std::make_unique<CTlsPeer<CFakeAgent>>();
        EXPECT_TRUE(agent->Connect(m_inst.AgentPort(), from.c_str()));
        auto context = AgentIdentity(identity);
        // TLS 1.3: the client is done before castellan has judged its certificate.
        EXPECT_TRUE(agent->StartTls(*context, "127.0.0.1")) << agent->GetTlsError();
        return agent;
    }

    CInstallation m_inst;
    CFarmCertificates m_ca{(m_inst.Dir() / "tls").string()};
};

TEST_F(CastellanTlsTest, TlsBesideThePlainWireConsolesAndAgentsOfBothKinds)
{
    ASSERT_TRUE(m_inst.StartServer(TlsArgs(false)));

    CTlsPeer<CFakeConsole> secure;
    ASSERT_TRUE(secure.Connect(m_inst.ConsolePort()));
    auto trust = ConsoleTrust();
    ASSERT_TRUE(secure.StartTls(*trust, "127.0.0.1")) << secure.GetTlsError();
    EXPECT_EQ(secure.Login("master", "m-pass"), 0);

    // The plain wire on the same port, as before.
    CFakeConsole plain;
    ASSERT_TRUE(plain.Connect(m_inst.ConsolePort()));
    EXPECT_EQ(plain.Login("monitor", "w-pass"), 0);

    auto agent = TlsAgent(MachineA, MachineA);
    std::vector<RunInfo> infos;
    ASSERT_TRUE(agent->ReceiveRunInfos(infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].dwRunID, 1u);
    // Packets flow both ways inside TLS: a console's command reaches the agent.
    ASSERT_TRUE(secure.SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")));
    ZirTest::WirePacket p;
    ASSERT_TRUE(secure.ReceiveCmd(CMD_MANAGER_INFO, p, 3000));
    EXPECT_EQ(secure.Command(CMD_RUN_PROCESS, 1), 0);
    ASSERT_TRUE(agent->ReceiveCmd(CMD_RUN_PROCESS, p, 3000));
    EXPECT_EQ(p.Manage().dwRunID, 1u);

    // A plain agent that waits for castellan to speak first is still let in by its address.
    auto plainAgent = m_inst.ConnectedAgent(MachineB);
    infos.clear();
    ASSERT_TRUE(plainAgent->ReceiveRunInfos(infos));
    EXPECT_EQ(infos.size(), 1u);

    // A certificate of another machine does not make its holder that machine's agent.
    auto impostor = TlsAgent(MachineC, MachineA);
    EXPECT_TRUE(impostor->WaitClosed(5000));
    EXPECT_TRUE(m_inst.WaitForLog("does not name its address 127.0.0.4"));
}

TEST_F(CastellanTlsTest, ExpiredAndRevokedAgentCertificatesAreRefusedARevokedAgentIsCutOffAtTheReload)
{
    std::string error;
    CCertificateValidity expired;
    expired.notBefore = std::chrono::hours(-48);
    expired.notAfter = std::chrono::hours(-24);
    ASSERT_TRUE(m_ca.IssueAgent(MachineB, error, expired)) << error;
    ASSERT_TRUE(m_inst.StartServer(TlsArgs(true)));

    auto stale = TlsAgent(MachineB, MachineB);
    EXPECT_TRUE(stale->WaitClosed(5000));
    EXPECT_TRUE(m_inst.WaitForLog("certificate has expired"));

    std::vector<RunInfo> infos;
    auto agent = TlsAgent(MachineA, MachineA);
    ASSERT_TRUE(agent->ReceiveRunInfos(infos));
    auto other = TlsAgent(MachineC, MachineC);
    infos.clear();
    ASSERT_TRUE(other->ReceiveRunInfos(infos));

    // The reload that reads the revocation cuts the revoked agent off at once, not at its next
    // reconnect; the other agent stays.
    bool already = false;
    ASSERT_TRUE(m_ca.Revoke(MachineA, already, error)) << error;
    EXPECT_NE(m_inst.Command("reload", "Reloaded").find("Reloaded"), std::string::npos);
    EXPECT_TRUE(agent->WaitClosed(5000));
    EXPECT_TRUE(m_inst.WaitForLog("no longer accept the peer's certificate"));
    EXPECT_TRUE(m_inst.WaitForLog("certificate revoked"));
    EXPECT_FALSE(other->WaitClosed(500));
    auto revoked = TlsAgent(MachineA, MachineA);
    EXPECT_TRUE(revoked->WaitClosed(5000));
}

TEST_F(CastellanTlsTest, RequiredTlsRefusesThePlainWireOnBothPortsWithOneLinePerPeer)
{
    ASSERT_TRUE(m_inst.StartServer(TlsArgs(true)));
    CFakeConsole plain;
    ASSERT_TRUE(plain.Connect(m_inst.ConsolePort()));
    (void)plain.Login("master", "m-pass", nullptr, nullptr, 1000);
    EXPECT_TRUE(plain.WaitClosed(3000));
    CFakeAgent plainAgent;
    ASSERT_TRUE(plainAgent.Connect(m_inst.AgentPort(), MachineC.c_str()));
    ASSERT_TRUE(plainAgent.SendProcessStatus({}));
    EXPECT_TRUE(plainAgent.WaitClosed(3000));
    EXPECT_TRUE(m_inst.WaitForLog("IP:127.0.0.4/refused: this port requires TLS"));
    EXPECT_NE(m_inst.Logs().find("IP:127.0.0.1/refused: this port requires TLS"), std::string::npos);

    CTlsPeer<CFakeConsole> secure;
    ASSERT_TRUE(secure.Connect(m_inst.ConsolePort()));
    auto trust = ConsoleTrust();
    ASSERT_TRUE(secure.StartTls(*trust, "127.0.0.1")) << secure.GetTlsError();
    EXPECT_EQ(secure.Login("master", "m-pass"), 0);
}

TEST_F(CastellanTlsTest, AKeyOthersCanReadStopsTheStartWithTheFix)
{
    ::chmod(m_ca.PathOf("castellan.key").c_str(), 0644);
    ASSERT_TRUE(m_inst.StartServer(TlsArgs(false), false));
    ASSERT_TRUE(m_inst.Process().WaitExit(15000));
    EXPECT_EQ(m_inst.Process().ExitCode(), 1);
    EXPECT_NE(m_inst.Process().Output().find("castellan: TLS: " + m_ca.PathOf("castellan.key") +
                                             ": a private key must be readable by its owner only (mode 0644); run chmod 600"),
              std::string::npos)
        << m_inst.Process().Output();
}
} // namespace
