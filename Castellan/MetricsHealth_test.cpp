// The health answer a supervisor reads from /healthz: "starting" before the process thread's
// first figures, "ok" while they keep coming, "stalled" once they are more than 5 s old, and ok
// again when the process thread comes back. Driven with a settable clock and a pulse of its own.

#include <gtest/gtest.h>

#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "Castellan/CastellanMetrics.h"
#include "TestSupport/CastellanDispatchTestSupport.h"
#include "TestSupport/HttpGet.h"
#include "TestSupport/TestClock.h"

namespace
{
TEST(MetricsHealthTest, StartingOkStalledAndBackAgain)
{
    ZirTest::CTestClock clock(1000);
    ZirTest::ScopedClock installed(clock);
    CPulse pulse;
    ZirTest::CTestCastellan castellan;
    CCastellanMetrics metrics;
    int status = 0;

    metrics.OnPulse(pulse, nullptr, castellan.Context());
    EXPECT_EQ(metrics.Health(status), "starting: the process thread has not reported yet\n");
    EXPECT_EQ(status, 503) << "a listener that is not started gathers nothing";

    std::string error;
    CMetricsEndpoint endpoint;
    ASSERT_TRUE(CMetricsEndpoint::Parse("127.0.0.1:0", endpoint));
    ASSERT_TRUE(metrics.Start(endpoint, error)) << error;
    metrics.OnPulse(pulse, nullptr, castellan.Context());
    EXPECT_EQ(metrics.Health(status), "ok\n");
    EXPECT_EQ(status, 200);

    clock.Advance(CCastellanMetrics::StaleAfterMs);
    EXPECT_EQ(metrics.Health(status), "ok\n");
    clock.Advance(1);
    const ZirTest::HttpAnswer stalled = ZirTest::HttpGet(metrics.GetPort(), "/healthz");
    EXPECT_EQ(stalled.status, 503);
    EXPECT_EQ(stalled.body, "stalled: the process thread last reported 5001 ms ago\n");

    // Within the same second nothing new is published; a second of pulses later it is.
    metrics.OnPulse(pulse, nullptr, castellan.Context());
    EXPECT_EQ(metrics.Health(status).rfind("stalled", 0), 0u);
    for (std::uint32_t i = 0; i < pulse.GetTicksPerSecond(); ++i)
        pulse.CheckSleep();
    metrics.OnPulse(pulse, nullptr, castellan.Context());
    EXPECT_EQ(metrics.Health(status), "ok\n");
    EXPECT_NE(ZirTest::HttpGet(metrics.GetPort(), "/metrics").body.find("castellan_pulse_work_seconds_count 3\n"),
              std::string::npos);
}

TEST(MetricsHealthTest, EndpointValues)
{
    const struct
    {
        const char* text;
        bool valid;
        const char* address;
        std::uint16_t port;
    } cases[] = {
        {"9118", true, "127.0.0.1", 9118},         {"0", true, "127.0.0.1", 0},
        {"10.0.0.2:9118", true, "10.0.0.2", 9118}, {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"", false, "", 0},                        {":9118", false, "", 0},
        {"10.0.0.2:", false, "", 0},               {"localhost:9118", false, "", 0},
        {"10.0.0.256:1", false, "", 0},            {"10.0.0.2:65536", false, "", 0},
        {"10.0.0.2:-1", false, "", 0},             {"10.0.0.2:9118x", false, "", 0},
    };
    for (const auto& c : cases)
    {
        CMetricsEndpoint endpoint;
        EXPECT_EQ(CMetricsEndpoint::Parse(c.text, endpoint), c.valid) << c.text;
        EXPECT_EQ(endpoint.enabled, c.valid) << c.text;
        if (c.valid)
        {
            EXPECT_EQ(endpoint.address, c.address) << c.text;
            EXPECT_EQ(endpoint.port, c.port) << c.text;
        }
    }
}
} // namespace
