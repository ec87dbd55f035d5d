// Sessions of a policy that offers TLS: the first byte decides the wire, packets travel inside
// records both ways (a large echo crosses many records and receives), a silent peer becomes a
// plain one, and a peer that stops after its ClientHello, or speaks plain where TLS is required,
// is closed within the policy's times.

#include <gtest/gtest.h>

#include <string>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Network/Tls/TlsChannel.h"
#include "BaseLibrary/Network/Tls/TlsContext.h"
#include "BaseLibrary/Network/Tls/TransportSecurity.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/NetTestFixture.h"

using namespace ZirNetTest;
using ZirTest::CLoopbackSocket;

namespace
{
// Gives each test its own certificates, a server context and a client context. A test sets the
// policy's TLS rules through ListenWith, then plays the peer with a plain loopback socket or with
// CTlsClient.
class SessionTlsTest : public NetFixture
{
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        bool created = false;
        std::string error;
        // The same name that the clients later pass to CTlsChannel::Connect.
        ASSERT_TRUE(m_ca.Init({"127.0.0.1"}, created, error)) << error;
        m_server = CTlsContext::ForServer({m_ca.PathOf("castellan.pem"), m_ca.PathOf("castellan.key"), "", ""}, error);
        m_client = CTlsContext::ForClient({m_ca.PathOf("farm-ca.pem"), "", "", ""}, error);
        ASSERT_TRUE(m_server && m_client) << error;
    }
    unsigned short ListenWith(bool requireTls)
    {
        CTransportSecurity::Settings settings;
        settings.requireTls = requireTls;
        settings.connectWhenSecured = true;
        // The time bounds in the tests rest on these two values: a peer silent for 300 ms counts
        // as plain, and a handshake has 1000 ms to finish.
        settings.plainAfterSilence = std::chrono::milliseconds(300);
        settings.handshakeTimeout = std::chrono::milliseconds(1000);
        m_policy->SetTransportSecurity(std::make_shared<CTransportSecurity>(m_server, settings));
        return Listen();
    }
    std::string EventsOf(std::size_t index) { return Registry::Get().Snapshot(index).events; }

    // The client side of one TLS connection over a loopback socket; every wait bounded.
    struct CTlsClient
    {
        CLoopbackSocket socket;
        std::unique_ptr<CTlsChannel> channel;

        // Sends what the channel has queued for the wire, in chunks of up to 16384 bytes, until it
        // has no more. A failed assertion leaves only this function, so the calling test carries
        // on.
        void Flush()
        {
            char chunk[16384];
            while (std::size_t n = channel->TakeWire(chunk, sizeof(chunk)))
                ASSERT_TRUE(socket.SendAll(chunk, n));
        }
        // Reads until `length` plain bytes came (or the time ran out).
        std::string Read(std::size_t length, int timeoutMs = 5000)
        {
            std::string got;
            char chunk[65536];
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (got.size() < length && std::chrono::steady_clock::now() < end && !channel->IsPeerClosed())
            {
                while (std::size_t n = channel->ReadPlain(chunk, sizeof(chunk)))
                    got.append(chunk, n);
                if (got.size() >= length)
                    break;
                // One wait may last 100 ms, so a call with a shorter timeout can overrun it. A
                // result of 0 ends the read; a negative one goes round again until the time is up.
                const int n = socket.RecvSome(chunk, sizeof(chunk), 100);
                if (n == 0)
                    break;
                if (n > 0)
                    channel->Feed(chunk, static_cast<std::size_t>(n));
                // Fed bytes can make the channel produce an answer, as handshake messages do;
                // unless it is sent, both sides would wait for each other.
                Flush();
            }
            return got;
        }
    };

    ZirTest::TempDir m_dir;
    // Must stay below m_dir: its initializer uses that directory, and members are constructed in
    // the order they are declared.
    CFarmCertificates m_ca{m_dir.File("tls")};
    std::shared_ptr<const CTlsContext> m_server;
    std::unique_ptr<CTlsContext> m_client;
};

TEST_F(SessionTlsTest, PacketsTravelInsideRecordsAndTheDispatchHearsOfTheConnectionOnceSecured)
{
    const unsigned short port = ListenWith(false);
    CTlsClient client;
    ASSERT_TRUE(client.socket.Connect("127.0.0.1", port));
    std::string error;
    client.channel = CTlsChannel::Connect(*m_client, "127.0.0.1", error);
    // Sends the opening handshake bytes, which until now exist only inside the channel.
    client.Flush();
    ASSERT_TRUE(WaitUntil([] { return Registry::Get().Count() == 1; }));
    // The handshake advances in receive completions; passes meanwhile deliver nothing.
    ASSERT_TRUE(Pump([&] {
        (void)client.Read(1, 10);
        return client.channel->IsOpen();
    })) << client.channel->GetError();
    // The lines add up to 206890 bytes (48 fixed characters each, plus 14890 digits). A TLS record
    // carries at most 16384 plain bytes, so each direction needs at least 13 records.
    std::string echo;
    for (int i = 0; i < 4000; ++i)
        echo += "ECHO line " + std::to_string(i) + " of a burst that crosses many records\n";
    ASSERT_TRUE(client.channel->WritePlain(echo.data(), echo.size())) << client.channel->GetError();
    client.Flush();
    std::string back;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server's passes run on this same thread, so short reads alternate with them; one long
    // read would keep the echo from being produced.
    while (back.size() < echo.size() && std::chrono::steady_clock::now() < end)
    {
        m_net.Process();
        back += client.Read(echo.size() - back.size(), 20);
    }
    EXPECT_EQ(back, echo);
    // Only the start is compared, since further packets add to the string: connected has to come
    // before the first packet.
    EXPECT_EQ(EventsOf(0).substr(0, 2), "CP");
    EXPECT_EQ(Registry::Get().Snapshot(0).session->GetWire(), CSession::Wire::Tls);
    EXPECT_TRUE(Registry::Get().Snapshot(0).session->IsSecured());
}

TEST_F(SessionTlsTest, ASilentPeerIsPlainAndOneThatStopsAfterItsHelloIsClosedInTime)
{
    const unsigned short port = ListenWith(false);
    CLoopbackSocket silent;
    ASSERT_TRUE(silent.Connect("127.0.0.1", port));
    ASSERT_TRUE(WaitUntil([] { return Registry::Get().Count() == 1; }));
    // The client has sent nothing so far, so it is the 300 ms of silence that settles the wire as
    // plain and lets the connected event through.
    ASSERT_TRUE(Pump([&] { return EventsOf(0) == "C"; }, 3000)) << "a plain peer that waits for the server";
    ASSERT_TRUE(silent.SendAll("ECHO plain\n", 11));
    // Zero-filled so that the 11 bytes received end in a terminator for the string comparison
    // below.
    char reply[64] = {};
    ASSERT_TRUE(Pump([&] { return silent.RecvSome(reply, sizeof(reply), 10) > 0; }, 3000));
    EXPECT_STREQ(reply, "ECHO plain\n");

    CTlsClient stalled;
    ASSERT_TRUE(stalled.socket.Connect("127.0.0.1", port));
    std::string error;
    stalled.channel = CTlsChannel::Connect(*m_client, "127.0.0.1", error);
    stalled.Flush();   // the ClientHello, and nothing after it
    ASSERT_TRUE(WaitUntil([] { return Registry::Get().Count() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump([&] { return stalled.socket.WaitClosed(1); }, 5000));
    // 500 ms lies between the two limits: a close at the 300 ms silence time would fail here,
    // while the 1000 ms handshake limit passes even though the clock started a little after the
    // connection.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The handshake did not finish, so the dispatch gets a disconnect without a connect before it.
    ASSERT_TRUE(Pump([&] { return EventsOf(1) == "D"; }, 3000)) << EventsOf(1);
}

TEST_F(SessionTlsTest, WhereTlsIsRequiredThePlainWireIsClosedSpokenOrSilent)
{
    const unsigned short port = ListenWith(true);
    CLoopbackSocket speaking;
    ASSERT_TRUE(speaking.Connect("127.0.0.1", port));
    // A TLS handshake record starts with byte 0x16, so 0xFF marks this peer as plain at once. The
    // escape ends before the p, which is no hex digit, giving 6 bytes in all.
    ASSERT_TRUE(speaking.SendAll("\xFFplain", 6));
    ASSERT_TRUE(Pump([&] { return speaking.WaitClosed(1); }, 3000));
    CLoopbackSocket silent;
    ASSERT_TRUE(silent.Connect("127.0.0.1", port));
    // Nothing is sent here, so the close has to come from the silence time: the peer is then taken
    // as plain, which requireTls refuses.
    ASSERT_TRUE(Pump([&] { return silent.WaitClosed(1); }, 3000));
    ASSERT_TRUE(Pump([] { return Registry::Get().Count() == 2; }));
    EXPECT_EQ(EventsOf(0), "D");
    EXPECT_EQ(EventsOf(1), "D");
}
} // namespace
