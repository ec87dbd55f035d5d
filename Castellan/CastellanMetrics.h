#pragma once
// castellan's metrics endpoint: with --metrics ADDRESS:PORT it answers scrapes of /metrics in
// the text exposition format, /healthz (alive: the process thread reports) and /readyz (ready:
// both listeners open and the database usable) for supervisors, on a listener thread of its own.
// The figures are gathered by the process thread, once a second, into a snapshot that the
// listener only copies; a scrape therefore never waits for the process thread and the process
// thread never waits for a scraper (it hands the snapshot over with a try-lock).
// One per castellan (CCastellan::GetMetrics). Start/Stop: main thread; OnPulse: process thread;
// Render and the handlers: any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CCastellanContext;
class CIOCPNet;
class CPulse;
class CMetricsHttpServer;
struct CCastellanMetricsSnapshot;

// Where the metrics listener listens: "--metrics PORT" or "--metrics ADDRESS:PORT" (port 0: the
// system picks one). Loopback unless an address is given.
struct CMetricsEndpoint
{
    bool enabled = false;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;

    // Parses the option's value; false (endpoint unchanged) for a bad address or port.
    [[nodiscard]] static bool Parse(const char* text, CMetricsEndpoint& endpoint);
};

class CCastellanMetrics
{
public:
    // /healthz answers 503 once the process thread has not published for this long.
    static constexpr std::uint32_t StaleAfterMs = 5000;
    // How often the process thread tries the database for the readiness (and at once while it
    // is not usable).
    static constexpr std::uint32_t DatabaseCheckSeconds = 5;

    CCastellanMetrics();
    ~CCastellanMetrics();
    CCastellanMetrics(const CCastellanMetrics&) = delete;
    CCastellanMetrics& operator=(const CCastellanMetrics&) = delete;

    // Opens the listener. False with a one-line reason in `error`. Main thread, at start-up.
    [[nodiscard]] bool Start(const CMetricsEndpoint& endpoint, std::string& error);
    void Stop();
    // The bound port, 0 when not started.
    std::uint16_t GetPort() const;

    // Counts the previous round's work time and, once a second, publishes a new snapshot. Does
    // nothing while the listener is not started. The figures are castellan's (`context`) and
    // the engine's (`net`, may be null). Process thread, once per pulse.
    void OnPulse(CPulse& pulse, CIOCPNet* net, CCastellanContext& context);

    // The scrape text of the latest snapshot, and the health answer (200 "ok" or 503 with why).
    std::string Render() const;
    std::string Health(int& status) const;
    // 200 "ready" once the listeners are open (SetListenersOpen), the process thread reports and
    // the database answers; else 503 with what is missing.
    std::string Readiness(int& status) const;
    // Main thread, once ApplicationSpecificInit has opened both listeners.
    void SetListenersOpen(bool open);

private:
    void Publish(CPulse& pulse, CIOCPNet* net, CCastellanContext& context);

    std::unique_ptr<CMetricsHttpServer> m_server;

    // Process thread only: the work-time histogram and the snapshot being built.
    std::unique_ptr<CCastellanMetricsSnapshot> m_building;
    std::uint32_t m_lastPublishCount = 0;

    // Guards m_published; the process thread only try-locks it.
    mutable std::mutex m_lock;
    std::shared_ptr<const CCastellanMetricsSnapshot> m_published;
    std::atomic<bool> m_listenersOpen{false};
};
