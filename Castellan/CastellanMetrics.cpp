/*
 * Serves castellan's figures and health over HTTP without letting a request touch the live server
 * state. The process thread calls OnPulse, which about once a second has Publish collect the
 * figures into a private working snapshot and swap a constant copy of it in under m_lock. The
 * request handler takes a reference to the latest copy and makes the metrics text, the health or
 * the readiness answer from it. Nothing is collected until Start has succeeded, and Stop must end
 * the listener before this object goes, because the handler calls back into it.
 */
#include "Castellan/CastellanMetrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Utility/Metrics/MetricsHttpServer.h"
#include "BaseLibrary/Utility/Metrics/MetricsText.h"
#include "BaseLibrary/Utility/Time/Clock.h"
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"
#include "ZirVersion.h"

// One set of figures as the process thread saw them. The working instance lives as long as the
// metrics object, so startTime, pulseWork and databaseUsable carry over from one publish to the
// next; the other fields are written afresh each time. Readers get constant copies.
struct CCastellanMetricsSnapshot
{
    struct PacketRow
    {
        unsigned command;
        CPacketStatistics::Pair received;
        CPacketStatistics::Pair sent;
    };
    // A group that has users but no configured name gets a row with an empty name.
    struct GroupRow
    {
        std::string name;
        std::int64_t users = 0;
    };

    // Tick count in milliseconds, used for ages only; startTime below is calendar time.
    std::uint32_t publishedAt = 0;
    std::time_t startTime = 0;
    std::uint32_t pulses = 0;
    bool overloaded = false;
    // Work per pulse in seconds, measured to the microsecond; the edges bracket the 200 ms pulse
    // of the process thread.
    CMetricsText::Histogram pulseWork{{0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2}};
    // Result of the last database check, kept between checks. It starts as false so that the first
    // publish makes one.
    bool databaseUsable = false;

    std::int64_t consolesConnected = 0;
    std::size_t consolesLoggedIn = 0;
    bool managerPresent = false;
    std::size_t agentsConnected = 0;
    std::size_t knownMachines = 0;
    std::size_t auditWaiting = 0;
    std::uint64_t auditWritten = 0;
    std::uint64_t auditLost = 0;
    std::size_t sessions = 0;
    std::uint64_t logins = 0;
    std::uint64_t failedLogins = 0;
    std::uint64_t relaysToAgents = 0;
    std::uint64_t relayBytesToAgents = 0;
    std::uint64_t relaysToConsoles = 0;
    std::uint64_t relayBytesToConsoles = 0;
    std::vector<PacketRow> packets;
    std::map<std::uint32_t, GroupRow> groups; // group byte of the ServerID -> users
    std::int64_t totalUsers = 0;
    bool statServerConnected = false;
    std::map<std::uint32_t, CCastellanDispatch::ServerFigures> servers;   // by RunID, running ones
};

namespace
{

// Accepts a whole decimal number from 0 to 65535 and leaves port alone on failure. "9100x" fails
// because strtol stops at the x, and 65536 fails the range test. Empty text needs its own test:
// strtol would give 0 with end on the terminator, which looks like a valid port 0.
bool ParsePortNumber(const char* text, std::uint16_t& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}
} // namespace

bool CMetricsEndpoint::Parse(const char* text, CMetricsEndpoint& endpoint)
{
    if (!text || *text == '\0')
        return false;
    const std::string value = text;
    const std::size_t colon = value.rfind(':');
    CMetricsEndpoint parsed;
    parsed.enabled = true;
    if (colon != std::string::npos)
        parsed.address = value.substr(0, colon);
    if (parsed.address.empty() || !ParsePortNumber(value.c_str() + (colon == std::string::npos ? 0 : colon + 1), parsed.port))
        return false;
    unsigned a, b, c, d;
    char extra;
    // Exactly four conversions means four numbers and nothing after them. The %c catches a tail:
    // "1.2.3.4000" reads 400 and then '0', which makes five. The width of 3 keeps each number
    // small enough not to overflow, and the range tests refuse values such as 256.
    if (std::sscanf(parsed.address.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return false;
    endpoint = parsed;
    return true;
}

// The start time is taken here once, so it is the moment this object was made, not the moment the
// listener started.
CCastellanMetrics::CCastellanMetrics() : m_building(std::make_unique<CCastellanMetricsSnapshot>())
{
    m_building->startTime = std::time(nullptr);
}

CCastellanMetrics::~CCastellanMetrics()
{
    // The request handler holds this object's address, so the listener has to end before the
    // members are destroyed. After an earlier Stop this does nothing.
    Stop();
}

// Starts the listener once; a second call fails with a text in error. m_server is set only after
// the listener has started, so a failed attempt leaves the object as it was and Start may be
// called again.
bool CCastellanMetrics::Start(const CMetricsEndpoint& endpoint, std::string& error)
{
    if (m_server)
    {
        error = "the metrics listener runs already";
        return false;
    }
    // Paths are compared whole, so "/metrics/" gets the 404 text. Health and Readiness set the
    // status themselves; /metrics leaves the response's default.
    auto server = std::make_unique<CMetricsHttpServer>([this](std::string_view path) {
        CMetricsHttpServer::Response response;
        if (path == "/metrics")
        {
            response.contentType = "text/plain; version=0.0.4; charset=utf-8";
            response.body = Render();
        }
        else if (path == "/healthz")
        {
            response.body = Health(response.status);
        }
        else if (path == "/readyz")
        {
            response.body = Readiness(response.status);
        }
        else
        {
            response.status = 404;
            response.body = "castellan serves /metrics, /healthz and /readyz\n";
        }
        return response;
    });
    if (!server->Start(endpoint.address, endpoint.port, error))
        return false;
    m_server = std::move(server);
    return true;
}

// May be called more than once: after the first call m_server is empty and both steps have no
// effect.
void CCastellanMetrics::Stop()
{
    if (m_server)
        m_server->Stop();
    m_server.reset();
}

std::uint16_t CCastellanMetrics::GetPort() const
{
    return m_server ? m_server->GetPort() : 0;
}

// Called by the process thread for each pulse. Without a listener it costs one test. The pulse's
// work time is recorded every time, but the figures are published only when a second's worth of
// pulses has passed: at 5 ticks a second, a publish at pulse 100 is followed by one at 105. Until
// a first snapshot is out, every pulse tries.
void CCastellanMetrics::OnPulse(CPulse& pulse, CIOCPNet* net, CCastellanContext& context)
{
    if (!m_server)
        return;
    // Comes before the early return so that no pulse is left out of the histogram. 1500
    // microseconds become 0.0015, between the edges 0.001 and 0.002.
    m_building->pulseWork.Observe(pulse.GetLastElapsedMicroseconds() / 1e6);
    const std::uint32_t count = pulse.GetCount();
    if (m_published && count - m_lastPublishCount < pulse.GetTicksPerSecond())
        return;
    m_lastPublishCount = count;
    Publish(pulse, net, context);
}

// Fills the working snapshot from the context and then publishes a copy. It belongs on the process
// thread, because it walks the users, agents and database and writes m_building without a lock.
void CCastellanMetrics::Publish(CPulse& pulse, CIOCPNet* net, CCastellanContext& context)
{
    CCastellanMetricsSnapshot& s = *m_building;
    s.pulses = pulse.GetCount();
    s.overloaded = pulse.IsHeavyTraffic();
    s.sessions = net ? net->GetSessionCount() : 0;

    const CCastellanCounters& counters = context.counters;
    // Relaxed loads are enough, since each counter stands alone. Two of them may therefore come
    // from slightly different moments.
    s.consolesConnected = counters.consolesConnected.load(std::memory_order_relaxed);
    s.logins = counters.logins.load(std::memory_order_relaxed);
    s.failedLogins = counters.failedLogins.load(std::memory_order_relaxed);
    s.relaysToAgents = counters.relaysToAgents.load(std::memory_order_relaxed);
    s.relayBytesToAgents = counters.relayBytesToAgents.load(std::memory_order_relaxed);
    s.relaysToConsoles = counters.relaysToConsoles.load(std::memory_order_relaxed);
    s.relayBytesToConsoles = counters.relayBytesToConsoles.load(std::memory_order_relaxed);

    CToolUserManager& users = context.users;
    s.consolesLoggedIn = users.GetLoggedInList().size();
    s.managerPresent = users.GetManager().szID[0] != '\0';
    s.agentsConnected = context.agents.GetCount();
    // Emptied first, because the agents add their figures to one shared map and a server that has
    // stopped would otherwise stay in it.
    s.servers.clear();
    context.agents.ForEach([&](CCastellanDispatch& agent) { agent.CopyServerFigures(s.servers); });
    s.knownMachines = context.knownAgents.GetCount();
    {
        const CAuditTrail& audit = context.Trail();
        s.auditWaiting = audit.GetWaiting();
        s.auditWritten = audit.GetWritten();
        s.auditLost = audit.GetLost();
    }
    {
        // The braces end the holder here, before the slower collecting and the database query
        // below.
        CSingleDispatch::CHolder holder(context.statServer);
        s.statServerConnected = static_cast<bool>(holder);
    }

    s.packets.clear();
    const CPacketStatistics& packets = context.packets;
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
    // would not end. Commands with no traffic in either direction get no row.
    for (unsigned command = 0; command < 256; ++command)
    {
        const CPacketStatistics::Pair received = packets.GetRecv(static_cast<std::uint8_t>(command));
        const CPacketStatistics::Pair sent = packets.GetSend(static_cast<std::uint8_t>(command));
        if (received.count > 0 || sent.count > 0)
            s.packets.push_back({command, received, sent});
    }

    CUserStatistics& statistics = context.statistics;
    const CStatisticsSettings settings = statistics.CopySettings();
    s.groups.clear();
    // Makes a row for each named group first, so that a group without users is reported as 0
    // instead of vanishing.
    for (const auto& [key, name] : settings.m_groupNames)
        s.groups[key].name = name;
    s.totalUsers = 0;
    for (const auto& [serverId, count] : statistics.CopyUserCounts())
    {
        // Zero or negative counts neither lower a total nor make a row for an unnamed group.
        if (count < 1)
            continue;
        // The group is the second-lowest byte of the ServerID: 0x00020305 counts for group 3.
        s.groups[(serverId >> 8) & 0xFF].users += count;
        s.totalUsers += count;
    }
    // The database is tried every few seconds: the process thread needs it for every login.
    if (s.pulses / std::max<std::uint32_t>(1, pulse.GetTicksPerSecond()) % DatabaseCheckSeconds == 0 || !s.databaseUsable)
    {
        // sqlite_master is present in every SQLite database, so the query needs no table of
        // castellan's. While the result is false the check runs at every publish, so a recovery
        // shows at the next one.
        CSQLite& sqlite = context.db.GetSQLite();
        s.databaseUsable = sqlite.IsOpen() && sqlite.ExecuteQuery("SELECT count(*) FROM sqlite_master");
    }
    s.publishedAt = ZirTime::GetTickCount();

    // The copy is made before locking, so the lock covers just a pointer move. If a reader holds
    // the lock, the process thread does not wait: this copy is dropped and the earlier snapshot
    // stays until a later publish. Readers of the old snapshot keep it alive through their own
    // reference.
    auto published = std::make_shared<const CCastellanMetricsSnapshot>(s);
    std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
    if (guard.owns_lock())
        m_published = std::move(published);
}

// Tells only whether the process thread still reports: 503 before the first snapshot or when the
// last is older than StaleAfterMs, else 200. The database and the listeners do not count here;
// Readiness looks at those.
std::string CCastellanMetrics::Health(int& status) const
{
    std::shared_ptr<const CCastellanMetricsSnapshot> snapshot;
    {
        // The lock is held just to copy the pointer. The snapshot itself is constant and needs no
        // lock while it is read.
        std::lock_guard<std::mutex> guard(m_lock);
        snapshot = m_published;
    }
    if (!snapshot)
    {
        status = 503;
        return "starting: the process thread has not reported yet\n";
    }
    // Unsigned subtraction stays right when the tick count wraps: published at 0xFFFFFF00 and read
    // at 0x00000100 gives 0x200, or 512 ms. The clock is read after the snapshot was taken, so the
    // age does not go below zero.
    const std::uint32_t age = ZirTime::GetTickCount() - snapshot->publishedAt;
    if (age > StaleAfterMs)
    {
        status = 503;
        return "stalled: the process thread last reported " + std::to_string(age) + " ms ago\n";
    }
    status = 200;
    return "ok\n";
}

// The flag is atomic because request handling reads it without m_lock.
void CCastellanMetrics::SetListenersOpen(bool open)
{
    m_listenersOpen.store(open);
}

// Ready needs open listeners, a snapshot, a readable database and a recent report. The first
// condition that fails, in this order, is the reason given.
std::string CCastellanMetrics::Readiness(int& status) const
{
    std::shared_ptr<const CCastellanMetricsSnapshot> snapshot;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        snapshot = m_published;
    }
    // Set ahead of the tests so that each early return below answers 503.
    status = 503;
    if (!m_listenersOpen.load())
        return "not ready: the console and agent listeners are not open\n";
    if (!snapshot)
        return "not ready: the process thread has not reported yet\n";
    if (!snapshot->databaseUsable)
        return "not ready: the management database cannot be read\n";
    const std::uint32_t age = ZirTime::GetTickCount() - snapshot->publishedAt;
    if (age > StaleAfterMs)
        return "not ready: the process thread last reported " + std::to_string(age) + " ms ago\n";
    status = 200;
    return "ready\n";
}

// Writes the metrics text from one snapshot, so the figures of an answer belong to the same
// publish. Before the first publish it still answers, with the build information alone.
std::string CCastellanMetrics::Render() const
{
    std::shared_ptr<const CCastellanMetricsSnapshot> snapshot;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        snapshot = m_published;
    }
    CMetricsText out;
    out.Family("castellan_build_info", "gauge", "Version of the running castellan.");
    out.Sample("castellan_build_info", 1, {{"version", ZIR_VERSION_STRING}});
    if (!snapshot)
        return out.Text();
    const CCastellanMetricsSnapshot& s = *snapshot;
    // Whole numbers convert exactly up to 2^53; larger ones are rounded.
    const auto d = [](auto value) { return static_cast<double>(value); };

    out.Family("castellan_start_time_seconds", "gauge", "Start of the process, seconds since the epoch.");
    out.Sample("castellan_start_time_seconds", d(s.startTime));
    out.Family("castellan_snapshot_age_seconds", "gauge",
               "Time since the process thread last published these figures (once a second when healthy).");
    // Worked out at the request, not at the publish, so it keeps growing while the process thread
    // is stuck: 2500 ms after the last publish it reads 2.5.
    out.Sample("castellan_snapshot_age_seconds", d(ZirTime::GetTickCount() - s.publishedAt) / 1000.0);

    out.Family("castellan_consoles_connected", "gauge", "Operator console connections open.");
    out.Sample("castellan_consoles_connected", d(s.consolesConnected));
    out.Family("castellan_consoles_logged_in", "gauge", "Operator consoles logged in.");
    out.Sample("castellan_consoles_logged_in", d(s.consolesLoggedIn));
    out.Family("castellan_manager_present", "gauge", "1 while an operator holds manager rights.");
    out.Sample("castellan_manager_present", s.managerPresent ? 1 : 0);
    out.Family("castellan_agents_connected", "gauge", "Agents registered under their machine address.");
    out.Sample("castellan_agents_connected", d(s.agentsConnected));
    out.Family("castellan_known_machines", "gauge", "Machine addresses from which agents may connect.");
    out.Sample("castellan_known_machines", d(s.knownMachines));
    out.Family("castellan_audit_waiting", "gauge",
               "Audit records kept in memory because the database was busy; written at a later pulse.");
    out.Sample("castellan_audit_waiting", d(s.auditWaiting));
    out.Family("castellan_audit_written_total", "counter", "Audit records written to the database.");
    out.Sample("castellan_audit_written_total", d(s.auditWritten));
    out.Family("castellan_audit_lost_total", "counter",
               "Audit records given up because too many waited for a database that stayed busy.");
    out.Sample("castellan_audit_lost_total", d(s.auditLost));
    out.Family("castellan_sessions", "gauge", "TCP sessions of the network engine (consoles, agents, StatServer).");
    out.Sample("castellan_sessions", d(s.sessions));

    out.Family("castellan_logins_total", "counter", "Successful operator logins.");
    out.Sample("castellan_logins_total", d(s.logins));
    out.Family("castellan_login_failures_total", "counter", "Refused operator logins.");
    out.Sample("castellan_login_failures_total", d(s.failedLogins));

    out.Family("castellan_relays_total", "counter",
               "Packets relayed: console commands to agents, agent reports to consoles (one per console).");
    out.Sample("castellan_relays_total", d(s.relaysToAgents), {{"direction", "to_agents"}});
    out.Sample("castellan_relays_total", d(s.relaysToConsoles), {{"direction", "to_consoles"}});
    out.Family("castellan_relay_bytes_total", "counter", "Bytes of the relayed packets, header included.");
    out.Sample("castellan_relay_bytes_total", d(s.relayBytesToAgents), {{"direction", "to_agents"}});
    out.Sample("castellan_relay_bytes_total", d(s.relayBytesToConsoles), {{"direction", "to_consoles"}});

    out.Family("castellan_packets_total", "counter", "Packets received and sent, per command byte.");
    for (const auto& row : s.packets)
    {
        const std::string command = std::to_string(row.command);
        const char* name = ServerManage::CommandName(static_cast<std::uint8_t>(row.command));
        // Both directions are written for each row, so a command that was only received also shows
        // a sent value of 0.
        out.Sample("castellan_packets_total", row.received.count,
                   {{"direction", "received"}, {"command", command}, {"name", name}});
        out.Sample("castellan_packets_total", row.sent.count,
                   {{"direction", "sent"}, {"command", command}, {"name", name}});
    }
    out.Family("castellan_packet_bytes_total", "counter", "Bytes of the packets received and sent, per command byte.");
    // A second pass over the same rows, because the text format wants the samples of one family
    // kept together under its heading.
    for (const auto& row : s.packets)
    {
        const std::string command = std::to_string(row.command);
        const char* name = ServerManage::CommandName(static_cast<std::uint8_t>(row.command));
        out.Sample("castellan_packet_bytes_total", row.received.bytes,
                   {{"direction", "received"}, {"command", command}, {"name", name}});
        out.Sample("castellan_packet_bytes_total", row.sent.bytes,
                   {{"direction", "sent"}, {"command", command}, {"name", name}});
    }

    // The histogram is not reset between publishes; it covers the pulses since the listener
    // started.
    out.WriteHistogram("castellan_pulse_work_seconds",
                       "Work of one process-thread round (commands, sessions, periodic jobs) in seconds.",
                       s.pulseWork);
    out.Family("castellan_pulse_overloaded", "gauge", "1 while the process thread runs over its pulse.");
    out.Sample("castellan_pulse_overloaded", s.overloaded ? 1 : 0);

    out.Family("castellan_users", "gauge", "Users reported by the agents, per server group (group byte of the ServerID).");
    for (const auto& [key, row] : s.groups)
        out.Sample("castellan_users", d(row.users), {{"group", std::to_string(key)}, {"name", row.name}});
    out.Family("castellan_users_all_groups", "gauge", "Users reported by the agents, all groups.");
    out.Sample("castellan_users_all_groups", d(s.totalUsers));

    out.Family("castellan_statserver_connected", "gauge", "1 while the StatServer connection is up.");
    out.Sample("castellan_statserver_connected", s.statServerConnected ? 1 : 0);

    // What the agents sampled of each running server, by RunID.
    out.Family("castellan_server_cpu_ratio", "gauge",
               "CPU of a running server over the agent's last sampling interval, in cores (0.5: half of one).");
    // A server without a CPU sample is left out, as a 0 would read as idle. 50 percent is written
    // as 0.5 cores.
    for (const auto& [runID, figures] : s.servers)
        if (figures.hasCpu)
            out.Sample("castellan_server_cpu_ratio", figures.cpuPercent / 100.0, {{"run_id", std::to_string(runID)}});
    out.Family("castellan_server_resident_bytes", "gauge", "Resident memory of all processes of a running server.");
    // Has no such condition, so a server can appear here and be absent from the CPU family.
    for (const auto& [runID, figures] : s.servers)
        out.Sample("castellan_server_resident_bytes", d(figures.residentBytes), {{"run_id", std::to_string(runID)}});
    out.Family("castellan_server_processes", "gauge", "Processes of a running server (its helpers included).");
    for (const auto& [runID, figures] : s.servers)
        out.Sample("castellan_server_processes", d(figures.processes), {{"run_id", std::to_string(runID)}});
    return out.Text();
}
