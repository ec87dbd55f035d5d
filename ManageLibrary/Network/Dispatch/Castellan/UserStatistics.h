#pragma once
// User counts per ServerID as the agents report them, and the two reports made from them every
// ten minutes: the StatServer packet CMD_USER_STAT over castellan's StatServer connection, and
// one portal request per server. One per castellan (its context); tests make their own on a
// given server-group file.
// Threads: every method may be called from any thread; the lock guards the tables and the
// settings. Reports copy the table under the lock and send outside it. In castellan all callers
// are on the process thread, and the portal requests block it for at most 2 s each.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "ManageLibrary/Setup/StatisticsSettings.h"

namespace ServerManage
{
struct UserCountEntry;
}

// What one report did, for the operator's feedback.
struct CReportOutcome
{
    enum class State
    {
        SwitchedOff,    // SEND_STAT_SERVER / SEND_PELORIN_INFO is 0: nothing was tried
        NoConnection,   // StatServer: no connection registered
        NoPortal,       // portal: PELORIN_SERVER_IP or PELORIN_SERVER_PORT unset
        Made,           // the report ran; the counts below tell how it went
    };
    State state = State::SwitchedOff;
    unsigned sent = 0;      // packets (StatServer) or requests (portal) that went out
    unsigned failed = 0;    // that could not be sent
    unsigned skipped = 0;   // portal requests left for the next report after a silent portal
    unsigned records = 0;   // servers reported (StatServer records, portal requests tried or skipped)
};

class CSingleDispatch;

class CUserStatistics
{
public:
    static constexpr const char* DefaultFilePath = "./ZirSetupServerGroup.ini";

    // CMD_USER_STAT: header, 20-byte report time, 16-bit record count, records of 12 bytes.
    static constexpr std::uint8_t CMD_USER_STAT = 1;
    static constexpr std::size_t ReportTimeOffset = 12;
    static constexpr std::size_t ReportTimeSize = 20;
    static constexpr std::size_t ReportCountOffset = 32;
    static constexpr std::size_t ReportRecordsOffset = 34;
    static constexpr std::size_t ReportRecordSize = 12;
    static constexpr std::size_t MaxRecordsPerReport = 999; // 34 + 12 x 999 = 12022 bytes

    using UserCountMap = ZirPooledMap<std::uint32_t, std::int32_t>;

    // Loads the settings from the server-group file at filePath (kept for the reports).
    explicit CUserStatistics(const char* filePath = DefaultFilePath);
    CUserStatistics(const CUserStatistics&) = delete;
    CUserStatistics& operator=(const CUserStatistics&) = delete;

    // Records the counts an agent reported for one of its processes. Server IDs with bit 31, 23
    // or 15 set are ignored. A new server ID is indexed under this RunID; a known one keeps the
    // RunID that first reported it and only takes the new count.
    void SetUserInfo(std::uint32_t runId, const ServerManage::UserCountEntry* entries, std::size_t count);
    // Sets to 0 every count indexed under runId (its process stopped).
    void ClearUserInfo(std::uint32_t runId);
    // Forgets every count and the RunIDs they came under (a console whose connection is gone:
    // the next session reports its own). The settings stay.
    void Clear();
    // Sum of all counts of at least 1.
    int GetTotalUsers() const;
    // The count of one server ID (0 when none was reported).
    int GetUserCount(std::uint32_t serverId) const;
    // Sum of the counts of at least 1 of every server ID whose group byte (bits 8-15) is group.
    int GetGroupUsers(std::uint8_t group) const;

    // (Re)loads group names and both addresses from the server-group file. Always true.
    bool LoadSettings();

    // The StatServer report: nothing unless SEND_STAT_SERVER is on and a StatServer connection
    // is registered in `link`; then the counts in ascending server ID, 999 records per packet, invalid
    // server IDs (zone byte 0 or bit 23 set) logged and skipped, negative counts sent as 0.
    CReportOutcome SendStatisticsToStatServer(CSingleDispatch& link);
    // The same report handed to `sink` (one call per packet: the packet with its 12 header bytes
    // unset, and its length) instead of the registered connection. For tests and tools.
    using ReportSink = std::function<bool(const char* packet, std::size_t length)>;
    CReportOutcome SendStatisticsToStatServer(const ReportSink& sink);

    // The portal report: nothing unless SEND_PELORIN_INFO is on and the portal's address and
    // port are set; then one request per server with a positive count, a valid zone and a named
    // group. Each connect waits at most 2 s; after one
    // that timed out the rest of the report is skipped (logged), so a silent portal costs one
    // time-out per report, not one per server.
    CReportOutcome SendStatisticsToPelorin();

    // Observers, mainly for tests and the status text.
    UserCountMap CopyUserCounts() const;
    // Every count with the RunID it is indexed under, by RunID (server ID, count).
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::int32_t>>> CopyCountsByRunId() const;
    CStatisticsSettings CopySettings() const;
    const std::string& GetFilePath() const { return m_filePath; }

private:
    CReportOutcome SendStatServerReport(CSingleDispatch* link, const ReportSink* testSink);

    using RunIdIndex = std::multimap<std::uint32_t, UserCountMap::iterator, std::less<std::uint32_t>,
                                     ZirPoolAllocator<std::pair<const std::uint32_t, UserCountMap::iterator>>>;

    // Constant after construction.
    const std::string m_filePath;

    // Guards everything below.
    mutable std::recursive_mutex m_lock;
    UserCountMap m_userCounts;
    RunIdIndex m_runIdIndex;
    CStatisticsSettings m_settings;
};
