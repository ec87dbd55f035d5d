// The TLS parts against each other in memory, on certificates the farm CA makes: who is let in,
// who is refused and what the operator is told.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TlsFiles.h"
#include "TestSupport/TempDir.h"

namespace
{
// Moves bytes between the two ends until neither has anything to say.
void Pump(CTlsChannel& client, CTlsChannel& server)
{
    char chunk[4096];
    // The cap keeps two ends that go on answering each other from hanging the test; normally a
    // round that moves nothing returns first.
    for (int round = 0; round < 50; ++round)
    {
        bool moved = false;
        // The client goes first because its ClientHello is already waiting after Connect, while
        // the server has nothing to say until it is fed.
        while (std::size_t n = client.TakeWire(chunk, sizeof(chunk)))
        {
            server.Feed(chunk, n);
            moved = true;
        }
        while (std::size_t n = server.TakeWire(chunk, sizeof(chunk)))
        {
            client.Feed(chunk, n);
            moved = true;
        }
        if (!moved)
            return;
    }
}

// Gives each test its own farm CA in a temporary directory, with a server certificate and one
// agent certificate for 10.0.0.21. Tests build contexts from those files through Server, so a
// change to a file counts only for contexts made afterwards.
class TlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bool created = false;
        std::string error;
        ASSERT_TRUE(m_ca.Init({"127.0.0.1", "castellan.test"}, created, error)) << error;
        ASSERT_TRUE(created);
        ASSERT_TRUE(m_ca.IssueAgent("10.0.0.21", error)) << error;
    }

    std::unique_ptr<CTlsContext> Server(bool agentsByCertificate, std::string& error)
    {
        CTlsServerSetup setup{m_ca.PathOf("castellan.pem"), m_ca.PathOf("castellan.key"), "", ""};
        if (agentsByCertificate)
        {
            // Both files are needed together: the context reads a revocation list only when a
            // client CA is set. It also refuses a file without any list, so revoked.pem has to
            // hold one even while nobody is revoked.
            setup.clientCAFile = m_ca.PathOf("farm-ca.pem");
            setup.revocationFile = m_ca.PathOf("revoked.pem");
        }
        return CTlsContext::ForServer(setup, error);
    }

    // Declared before m_ca, whose initializer takes its path from it; members are destroyed in
    // reverse, so the directory outlives the CA object.
    ZirTest::TempDir m_dir;
    CFarmCertificates m_ca{m_dir.File("tls")};
};

// One server context serves every case and only the client's setup and expected peer name change,
// so a refusal comes from the client's own check. The pin is first learned from an unverified
// connection and then reused.
TEST_F(TlsTest, ClientsCheckTheServerByCAOrPinAndRefuseAnyOtherCertificate)
{
    std::string error;
    auto server = Server(false, error);
    ASSERT_TRUE(server) << error;
    // The fingerprint a first contact shows, as an unverified client sees it.
    CTlsClientSetup open;
    auto unverified = CTlsContext::ForClient(open, error);
    ASSERT_TRUE(unverified && unverified->IsUnverified());
    auto probe = CTlsChannel::Connect(*unverified, "127.0.0.1", error);
    auto side = CTlsChannel::Accept(*server, error);
    Pump(*probe, *side);
    ASSERT_TRUE(probe->IsOpen()) << probe->GetError();
    const std::string pin = probe->GetPeerFingerprint();
    ASSERT_EQ(pin.size(), 7u + 64u);

    std::string upper = pin;
    // Starts at 7, behind "SHA256:", so only the hex digits change case. ForClient brings them
    // back to lower case, which is why this pin still matches.
    for (std::size_t i = 7; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    // Well formed on purpose: ForClient accepts it, and the refusal has to come from comparing it
    // with the certificate presented.
    const std::string otherPin = "SHA256:" + std::string(64, '0');
    struct Case
    {
        const char* what;
        CTlsClientSetup setup;
        const char* peerName;
        bool accepted;
        const char* refusal;
    } cases[] = {
        {"pinned", {"", pin, "", ""}, "127.0.0.1", true, ""},
        {"pinned, written in upper case", {"", upper, "", ""}, "127.0.0.1", true, ""},
        {"pinned to another certificate", {"", otherPin, "", ""}, "127.0.0.1", false, "not the pinned one"},
        {"CA, address in the certificate", {m_ca.PathOf("farm-ca.pem"), "", "", ""}, "127.0.0.1", true, ""},
        {"CA, name in the certificate", {m_ca.PathOf("farm-ca.pem"), "", "", ""}, "castellan.test", true, ""},
        {"CA, address not in the certificate", {m_ca.PathOf("farm-ca.pem"), "", "", ""}, "127.0.0.2", false,
         "certificate not accepted"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto context = CTlsContext::ForClient(c.setup, error);
        ASSERT_TRUE(context) << error;
        auto client = CTlsChannel::Connect(*context, c.peerName, error);
        auto accepted = CTlsChannel::Accept(*server, error);
        Pump(*client, *accepted);
        EXPECT_EQ(client->IsOpen(), c.accepted) << client->GetError();
        if (!c.accepted)
        {
            EXPECT_NE(client->GetError().find(c.refusal), std::string::npos) << client->GetError();
            continue;
        }
        // Plain bytes both ways, through records.
        ASSERT_TRUE(client->WritePlain("login", 5));
        // WritePlain only produces records; they reach the other end when they are pumped.
        Pump(*client, *accepted);
        // Zero-filled and longer than the 5 bytes expected, so the text is terminated for the
        // string comparison.
        char text[16] = {};
        EXPECT_EQ(accepted->ReadPlain(text, sizeof(text)), 5u);
        EXPECT_STREQ(text, "login");
    }
}

TEST_F(TlsTest, AgentsAreLetInOnlyWithAValidUnrevokedCertificateOfTheirAddress)
{
    std::string error;
    CCertificateValidity expired;
    // Both ends of the validity lie in the past, so the certificate is already expired when it is
    // issued.
    expired.notBefore = std::chrono::hours(-48);
    expired.notAfter = std::chrono::hours(-24);
    ASSERT_TRUE(m_ca.IssueAgent("10.0.0.22", error, expired)) << error;
    ASSERT_TRUE(m_ca.IssueAgent("10.0.0.23", error)) << error;
    // Starts as the opposite of what is expected, so the check below fails unless Revoke writes
    // it. The second call then starts from false and must turn it to true.
    bool already = true;
    ASSERT_TRUE(m_ca.Revoke("10.0.0.23", already, error)) << error;
    EXPECT_FALSE(already);
    ASSERT_TRUE(m_ca.Revoke("10.0.0.23", already, error)) << error;
    EXPECT_TRUE(already);
    // Made after the revocation, because a context reads the list once, when it is built.
    auto server = Server(true, error);
    ASSERT_TRUE(server) << error;

    struct Case
    {
        const char* what;
        std::string address;   // whose certificate; empty: none
        bool accepted;
        const char* refusal;
    } cases[] = {
        {"valid", "10.0.0.21", true, ""},
        {"expired", "10.0.0.22", false, "expired"},
        {"revoked", "10.0.0.23", false, "revoked"},
        {"no certificate", "", false, "certificate"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTlsClientSetup setup{m_ca.PathOf("farm-ca.pem"), "", "", ""};
        // Without an address both file names stay empty, which ForClient takes as presenting
        // nothing; only one of the two would be refused as an incomplete setup.
        if (!c.address.empty())
        {
            setup.certFile = m_ca.PathOf(CFarmCertificates::AgentCertFile(c.address));
            setup.keyFile = m_ca.PathOf(CFarmCertificates::AgentKeyFile(c.address));
        }
        auto context = CTlsContext::ForClient(setup, error);
        ASSERT_TRUE(context) << error;
        auto client = CTlsChannel::Connect(*context, "127.0.0.1", error);
        auto accepted = CTlsChannel::Accept(*server, error);
        Pump(*client, *accepted);
        // TLS 1.3 clients finish before the server has looked at their certificate: the server's
        // verdict is what counts.
        EXPECT_EQ(accepted->IsOpen(), c.accepted) << accepted->GetError();
        if (c.accepted)
        {
            // An accepted chain says only that the farm CA issued the certificate; which agent it
            // belongs to is a separate question, answered from its address.
            EXPECT_TRUE(accepted->PeerNamesAddress("10.0.0.21"));
            EXPECT_FALSE(accepted->PeerNamesAddress("10.0.0.99"));
            EXPECT_STREQ(accepted->GetVersion(), "TLSv1.3");
            // Files read again after its revocation no longer accept the connected peer; the
            // set it came in on still does.
            std::string why;
            // This revokes the address of the first case only, and the later cases still run on
            // `server`, whose list was loaded before, so they are not affected.
            ASSERT_TRUE(m_ca.Revoke(c.address, already, error)) << error;
            auto reloaded = Server(true, error);
            ASSERT_TRUE(reloaded) << error;
            EXPECT_TRUE(accepted->PeerStillTrusted(*server, why)) << why;
            EXPECT_FALSE(accepted->PeerStillTrusted(*reloaded, why));
            EXPECT_NE(why.find("revoked"), std::string::npos) << why;
        }
        else
            EXPECT_NE(accepted->GetError().find(c.refusal), std::string::npos) << accepted->GetError();
    }
}

// Starts from files that are accepted as made, then loosens one mode at a time and restores it, so
// each refusal has a single cause.
TEST_F(TlsTest, KeysAreWrittenPrivateAndLooseFilesAreRefusedWithTheFix)
{
    struct stat info{};
    for (const char* key : {"farm-ca.key", "castellan.key", "agent-10.0.0.21.key"})
    {
        ASSERT_EQ(::stat(m_ca.PathOf(key).c_str(), &info), 0) << key;
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }
    std::string error;
    EXPECT_TRUE(Server(true, error)) << error;

    ::chmod(m_ca.PathOf("castellan.key").c_str(), 0640);
    // No client CA is needed here, since the server's key is checked in either setup.
    EXPECT_FALSE(Server(false, error));
    EXPECT_NE(error.find("chmod 600 " + m_ca.PathOf("castellan.key")), std::string::npos) << error;
    ::chmod(m_ca.PathOf("castellan.key").c_str(), 0600);

    ::chmod(m_ca.PathOf("farm-ca.pem").c_str(), 0666);
    // Has to ask for agent certificates: without a client CA the server never looks at farm-ca.pem
    // and its mode would go unnoticed.
    EXPECT_FALSE(Server(true, error));
    EXPECT_NE(error.find("chmod go-w"), std::string::npos) << error;
    ::chmod(m_ca.PathOf("farm-ca.pem").c_str(), 0644);

    // A second init keeps the CA (agents stay valid) and renews castellan's certificate.
    const std::string caBefore = ZirTest::ReadFile(m_ca.PathOf("farm-ca.pem"));
    const std::string certBefore = ZirTest::ReadFile(m_ca.PathOf("castellan.pem"));
    // Set to true so that Init has to clear it to report that the CA was already there.
    bool created = true;
    ASSERT_TRUE(m_ca.Init({"10.0.0.2"}, created, error)) << error;
    EXPECT_FALSE(created);
    EXPECT_EQ(ZirTest::ReadFile(m_ca.PathOf("farm-ca.pem")), caBefore);
    EXPECT_NE(ZirTest::ReadFile(m_ca.PathOf("castellan.pem")), certBefore);
}

TEST(TlsFilesTest, FingerprintsAreReadInAnyCaseAndOnlyWhole)
{
    const std::string hex(64, 'a');
    std::string canonical;
    EXPECT_TRUE(TlsFiles::NormalizeFingerprint("sha256:" + std::string(64, 'A'), canonical));
    EXPECT_EQ(canonical, "SHA256:" + hex);
    // Lengths are 70, 69, 72, 71 and 64 against the 71 required, so only the text ending in "g"
    // gets as far as the digit check.
    for (const std::string bad : {"SHA256:" + hex.substr(1), "SHA1:" + hex, "SHA256:" + hex + "0",
                                  "SHA256:" + hex.substr(1) + "g", hex})
        EXPECT_FALSE(TlsFiles::NormalizeFingerprint(bad, canonical)) << bad;
}
} // namespace
