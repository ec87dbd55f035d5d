// The exposition text (escaping, number forms, cumulative histogram buckets) and the scrape
// listener over real loopback sockets: answers, refusals, and a silent client that must not
// hold up the others.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "BaseLibrary/Utility/Metrics/MetricsHttpServer.h"
#include "BaseLibrary/Utility/Metrics/MetricsText.h"
#include "TestSupport/HttpGet.h"

namespace
{
TEST(MetricsTextTest, FamiliesSamplesAndEscapedLabels)
{
    // The help text holds a line feed and a backslash, and the label value adds double quotes.
    // Each must come out as a two-character escape, because a raw line feed would split the line
    // and a raw quote would end the label value early.
    CMetricsText text;
    text.Family("zir_users", "gauge", "Users per group\nfrom the \\ file");
    text.Sample("zir_users", 12, {{"group", "3"}, {"name", "Night \"Owls\"\\\n"}});
    text.Sample("zir_up", 1);
    EXPECT_EQ(text.Text(), "# HELP zir_users Users per group\\nfrom the \\\\ file\n"
                           "# TYPE zir_users gauge\n"
                           "zir_users{group=\"3\",name=\"Night \\\"Owls\\\"\\\\\\n\"} 12\n"
                           "zir_up 1\n");
}

TEST(MetricsTextTest, NumberForms)
{
    // Whole numbers appear without a decimal point, even 1e15, which is written in full digits
    // rather than with an exponent. 0.802 has no exact binary form, so it shows that the shortest
    // usual spelling is written and not a long tail of digits.
    const std::pair<double, const char*> cases[] = {
        {0, "0"}, {-3, "-3"}, {1e15, "1000000000000000"}, {0.25, "0.25"}, {0.802, "0.802"},
        {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(CMetricsText::FormatValue(value), expected) << expected;
}

TEST(MetricsTextTest, HistogramBucketsAreCumulativeWithInf)
{
    // Bounds are inclusive: 1 and 10 both count for le="10", which gives 2. The 11 raises le="100"
    // to 3, while 500 and 700 lie above the last bound and appear only in +Inf, which gives 5. The
    // sum is 1 + 10 + 11 + 500 + 700 = 1222.
    CMetricsText::Histogram h({10, 100});
    for (double v : {1.0, 10.0, 11.0, 500.0, 700.0})
        h.Observe(v);
    CMetricsText text;
    text.WriteHistogram("pulse_ms", "work per pulse", h);
    EXPECT_EQ(text.Text(), "# HELP pulse_ms work per pulse\n# TYPE pulse_ms histogram\n"
                           "pulse_ms_bucket{le=\"10\"} 2\npulse_ms_bucket{le=\"100\"} 3\n"
                           "pulse_ms_bucket{le=\"+Inf\"} 5\npulse_ms_sum 1222\npulse_ms_count 5\n");
}

// One loopback connection to the listener, kept open.
class CClient
{
public:
    explicit CClient(std::uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds each recv, so a connection the server leaves open ends in a failed expectation
        // instead of a hung test.
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~CClient() { close(m_fd); }
    bool Connected() const { return m_connected; }
    // The listener may have closed this connection already. MSG_NOSIGNAL turns the write into an
    // error instead of a SIGPIPE that would end the test process, and that error is deliberately
    // dropped.
    void Send(const std::string& bytes) { (void)!send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the server closes (or 5 s pass).
    std::string ReadAll()
    {
        std::string all;
        char chunk[4096];
        ssize_t n;
        // An orderly close (0) and a time-out or reset (-1) both end the loop; the bytes received
        // until then are returned.
        while ((n = recv(m_fd, chunk, sizeof(chunk), 0)) > 0)
            all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class MetricsHttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Port 0 lets the kernel pick a free port, which GetPort() then reports, so test runs side
        // by side do not collide.
        ASSERT_TRUE(m_server.Start("127.0.0.1", 0, error)) << error;
        ASSERT_NE(m_server.GetPort(), 0);
    }
    std::string Ask(const std::string& request) { return ZirTest::HttpExchange(m_server.GetPort(), request); }

    // The handler compares the whole path, so the "/metrics?x=1" case gets its 200 only if the
    // query was cut off before the call.
    CMetricsHttpServer m_server{[](std::string_view path) {
        if (path == "/metrics")
            return CMetricsHttpServer::Response{200, "text/plain; version=0.0.4", "zir_up 1\n"};
        return CMetricsHttpServer::Response{404, "text/plain; charset=utf-8", "no such page\n"};
    }};
};

TEST_F(MetricsHttpServerTest, AnswersAndRefusals)
{
    // The second case ends its lines with bare line feeds, and HEAD must stop after the headers.
    // The last request has no line end at all, so it is refused for its size alone, before it is
    // complete.
    struct Case
    {
        std::string request;
        std::string statusLine;
        std::string body; // expected end of the response
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nzir_up 1\n"},
        {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK", "\r\n\r\nzir_up 1\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close\r\n\r\n"},
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "no such page\n"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "only GET and HEAD\n"},
        {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
        {"GET /" + std::string(CMetricsHttpServer::MaxRequestBytes + 10, 'a'), "HTTP/1.1 431", "request too large\n"},
    };
    for (const Case& c : cases)
    {
        const std::string response = Ask(c.request);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(response.rfind(c.statusLine, 0), 0u) << c.request.substr(0, 40) << "\n" << response;
        // Must stop the test here: with a shorter response the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(response.size(), c.body.size());
        EXPECT_EQ(response.substr(response.size() - c.body.size()), c.body) << c.request.substr(0, 40);
    }
    // The body "zir_up 1\n" is 9 bytes long, line feed included.
    EXPECT_NE(Ask("GET /metrics HTTP/1.1\r\n\r\n").find("Content-Length: 9\r\n"), std::string::npos);
}

TEST_F(MetricsHttpServerTest, IdleAndSlowClientsMakeRoomForAScraperAndStopEndsThem)
{
    // A full house of connections that never send a byte, and slow ones that never finish their
    // request, more than the listener keeps.
    std::vector<std::unique_ptr<CClient>> held;
    // Even indexes stay silent. Odd ones send a request line and a header but not the empty line
    // that would complete the request, so neither kind is ever due an answer.
    for (std::size_t i = 0; i < CMetricsHttpServer::MaxClients + 40; ++i)
    {
        held.push_back(std::make_unique<CClient>(m_server.GetPort()));
        if (i % 2 == 1)
            held.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    }
    // Each scrape is answered, however many are held (bench/hostile times it).
    for (int scrape = 0; scrape < 5; ++scrape)
        EXPECT_EQ(Ask("GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u) << scrape;
    // The oldest were closed without an answer to make room.
    EXPECT_EQ(held.front()->ReadAll(), "");

    // The held sockets are still open on this side, so a Stop() that waited for its clients to
    // finish would exceed the two seconds.
    const auto start = std::chrono::steady_clock::now();
    m_server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "Stop waits for no client";
    EXPECT_EQ(held.back()->ReadAll(), "");
}

TEST(MetricsHttpServerStartTest, BadAddressAndTakenPortAreReported)
{
    // The handlers are never called, since this test only starts listeners and sends no request.
    CMetricsHttpServer first([](std::string_view) { return CMetricsHttpServer::Response{}; });
    CMetricsHttpServer second([](std::string_view) { return CMetricsHttpServer::Response{}; });
    std::string error;
    EXPECT_FALSE(first.Start("localhost", 0, error));
    EXPECT_NE(error.find("not a dotted IPv4 address"), std::string::npos) << error;
    // The same object starts after its failed attempt, so a refused address leaves it usable. Its
    // port then serves as the taken one for the second listener.
    ASSERT_TRUE(first.Start("127.0.0.1", 0, error)) << error;
    EXPECT_FALSE(second.Start("127.0.0.1", first.GetPort(), error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_FALSE(first.Start("127.0.0.1", 0, error)) << "second start";
}
} // namespace
