// The agent over TLS against the real castellan, which requires TLS and agents with a certificate
// of the farm CA: the set-up registrar's agent-setup writes is let in; another machine's, an
// expired or a revoked certificate is refused, and castellan logs why; so is an agent on the plain wire.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "TestSupport/CastellanTestSupport.h"

namespace
{
using namespace CastellanTest;

constexpr const char* Machine = "127.0.0.5";

class BailiffTlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_inst.AddMachine(Machine, "Machine-E");
        m_inst.AddRunInfo(1, Machine);
        bool created = false;
        std::string error;
        ASSERT_TRUE(m_ca.Init({"127.0.0.1"}, created, error)) << error;
    }
    void TearDown() override
    {
        if (m_agent.IsRunning())
            m_agent.Stop(SIGTERM, 5000);
    }
    // The agent's current certificate and key of the farm directory, as `name` in its own directory.
    std::filesystem::path Keep(const std::string& identity, const std::string& name)
    {
        const std::filesystem::path dir = m_dir.Path() / name;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(m_ca.PathOf(CFarmCertificates::AgentCertFile(identity)), dir / "agent.pem");
        std::filesystem::copy_file(m_ca.PathOf(CFarmCertificates::AgentKeyFile(identity)), dir / "agent.key");
        return dir;
    }
    bool StartCastellanRequiringTls()
    {
        return m_inst.StartServer({"--tls-cert", m_ca.PathOf("castellan.pem"), "--tls-key", m_ca.PathOf("castellan.key"),
                                   "--tls-client-ca", m_ca.PathOf("farm-ca.pem"), "--require-tls"});
    }
    bool StartAgent(const std::filesystem::path& dir, const std::vector<std::string>& settings = {})
    {
        std::vector<std::string> args = {"--castellan", "127.0.0.1:" + std::to_string(m_inst.AgentPort()), "--bind",
                                         Machine, "--set", "ReconnectMinMs=200", "--set", "CgroupRoot=off"};
        for (const std::string& s : settings)
        {
            args.push_back("--set");
            args.push_back(s);
        }
        std::filesystem::create_directories(dir / "rt");
        return m_agent.Start(std::string(ZIR_BINARY_DIR) + "/bin/bailiff", args, dir,
                             {"ZIR_RUNTIME_DIR=" + (dir / "rt").string()});
    }

    CInstallation m_inst;
    ZirTest::TempDir m_dir;
    CFarmCertificates m_ca{(m_inst.Dir() / "tls").string()};
    ZirTest::CServerProcess m_agent;
};

TEST_F(BailiffTlsTest, OnlyAValidUnrevokedCertificateOfItsOwnAddressMakesAnAgent)
{
    std::string error;
    CCertificateValidity expired;
    expired.notBefore = std::chrono::hours(-48);
    expired.notAfter = std::chrono::hours(-24);
    ASSERT_TRUE(m_ca.IssueAgent(Machine, error, expired)) << error;
    const auto expiredDir = Keep(Machine, "expired");
    ASSERT_TRUE(m_ca.IssueAgent(Machine, error)) << error;
    const auto revokedDir = Keep(Machine, "revoked");
    bool already = false;
    ASSERT_TRUE(m_ca.Revoke(Machine, already, error)) << error;
    ASSERT_TRUE(m_ca.IssueAgent("127.0.0.6", error)) << error;
    const auto otherDir = Keep("127.0.0.6", "other");

    // The set-up an operator makes: agent-setup issues the machine's certificate and puts it,
    // with the CA, beside the setup file.
    const std::filesystem::path validDir = m_dir.Path() / "valid";
    std::filesystem::create_directories(validDir);
    ZirTest::CServerProcess registrar;
    ASSERT_TRUE(registrar.Start(std::string(ZIR_BINARY_DIR) + "/bin/registrar",
                                {"agent-setup", "--castellan-ip", "127.0.0.1", "--tls-dir", m_ca.PathOf(""), "--machine",
                                 Machine, (validDir / "RegistrarClient.ini").string()},
                                validDir));
    ASSERT_TRUE(registrar.WaitExit(10000));
    ASSERT_EQ(registrar.ExitCode(), 0) << registrar.Output();
    EXPECT_EQ(std::filesystem::status(validDir / "agent.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_TRUE(StartCastellanRequiringTls());

    const std::vector<std::string> bundle = {"TLS=1", "CAFile=" + m_ca.PathOf("farm-ca.pem"), "CertFile=agent.pem",
                                             "KeyFile=agent.key"};
    struct Case
    {
        const char* what;
        std::filesystem::path dir;
        std::vector<std::string> settings;
        std::string castellanSays;
    } cases[] = {
        {"another machine's certificate", otherDir, bundle, "does not name its address 127.0.0.5"},
        {"expired", expiredDir, bundle, "certificate has expired"},
        {"revoked", revokedDir, bundle, "certificate revoked"},
        {"valid, as agent-setup wrote it", validDir, {}, "TLSv1.3 established, peer certificate SHA256:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(StartAgent(c.dir, c.settings)) << m_agent.Output();
        EXPECT_TRUE(m_inst.WaitForLog(c.castellanSays, 8000)) << m_inst.Logs();
        m_agent.Stop(SIGTERM, 5000);
    }
    // The valid agent took its machine's place: its run info reached it.
    EXPECT_TRUE(ZirTest::WaitForLog(validDir / "bailiff", "TLSv1.3", 3000)) << ZirTest::ReadLogs(validDir / "bailiff");
}

// castellan waits a while for the TLS hello of a peer that says nothing, then refuses it.
TEST_F(BailiffTlsTest, AnAgentOnThePlainWireIsRefusedByAPortThatRequiresTls)
{
    ASSERT_TRUE(StartCastellanRequiringTls());
    const std::filesystem::path plainDir = m_dir.Path() / "plain";
    std::filesystem::create_directories(plainDir);
    ASSERT_TRUE(StartAgent(plainDir)) << m_agent.Output();
    EXPECT_TRUE(m_inst.WaitForLog("IP:127.0.0.5/refused: this port requires TLS and the peer waits", 8000)) << m_inst.Logs();
}
} // namespace
