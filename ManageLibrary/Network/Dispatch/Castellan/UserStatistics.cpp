/*
 * Keeps the latest user count of each server ID in one map and, beside it, an index from RunID to
 * iterators into that map, so a stopped process can be zeroed without a search. SetUserInfo fills
 * both, the sum and lookup methods read the map, and the two reports work on copies, so the lock
 * is free while they send. Both reports read their on/off switches from the file at each run.
 * Group names and the portal address come from memory instead and change only through
 * LoadSettings.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Network/Dispatch/Castellan/PelorinRequest.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StatServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

namespace
{
// The top bits of the zone, channel and group bytes. Only IDs with each of these three bytes in
// 0..127 get into the table; the lowest byte is not checked.
constexpr std::uint32_t IgnoredServerIdBits = 0x80000000u | 0x00800000u | 0x00008000u;
constexpr std::uint32_t ChannelBit23 = 0x00800000u;
constexpr std::uint32_t LowestValidServerId = 0x01000000u; // zone byte at least 1

// Copies bytes in host order. A plain integer store would not do, because the records start at
// offset 34, which is not a multiple of 4.
void PutU32(char* at, std::uint32_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

// Writes local time. The text takes 19 characters, so with its terminator it exactly fills the
// 20-byte field; the cut at ReportTimeSize - 1 keeps the last byte zero even for a longer text.
void FormatReportTime(char* field)
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::memset(field, 0, CUserStatistics::ReportTimeSize);
    std::memcpy(field, text, std::min(std::strlen(text), CUserStatistics::ReportTimeSize - 1));
}
} // namespace

CUserStatistics::CUserStatistics(const char* filePath) : m_filePath(filePath ? filePath : DefaultFilePath)
{
    LoadSettings();
}

// Keeps one index entry per server ID: the index grows only when the ID is new to the map. The
// stored iterators must stay valid while other IDs are added, which is why single counts are
// overwritten or zeroed and never erased.
void CUserStatistics::SetUserInfo(std::uint32_t runId, const ServerManage::UserCountEntry* entries, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (std::size_t i = 0; i < count; ++i)
    {
        ServerManage::UserCountEntry entry;
        std::memcpy(&entry, &entries[i], sizeof(entry)); // entries may lie unaligned in a packet
        if (entry.dwServerID & IgnoredServerIdBits)
            continue;
        // The count turns signed here, so a reported 0xFFFFFFFC is kept as -4; the readers decide
        // what to do with values below 1.
        auto [it, added] = m_userCounts.try_emplace(entry.dwServerID, static_cast<std::int32_t>(entry.dwUserCount));
        if (added)
            m_runIdIndex.emplace(runId, it);
        else
            it->second = static_cast<std::int32_t>(entry.dwUserCount);
    }
}

// Zeroes the counts but leaves the entries, so the index stays usable and the StatServer report
// goes on listing these servers with 0 users.
void CUserStatistics::ClearUserInfo(std::uint32_t runId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto [first, last] = m_runIdIndex.equal_range(runId);
    for (auto it = first; it != last; ++it)
        it->second->second = 0;
}

void CUserStatistics::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The index goes first because it holds iterators into the map, which clearing the map
    // invalidates.
    m_runIdIndex.clear();
    m_userCounts.clear();
}

int CUserStatistics::GetTotalUsers() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Summed in 64 bits and capped on return: two counts of 2000000000 give 4000000000, which
    // comes back as 2147483647 instead of overflowing an int.
    long long total = 0;
    for (const auto& [serverId, users] : m_userCounts)
        if (users >= 1)
            total += users;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

// Gives the stored value as it is, so a count of -4 comes back as -4, although the sums leave it
// out.
int CUserStatistics::GetUserCount(std::uint32_t serverId) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto it = m_userCounts.find(serverId);
    return it != m_userCounts.end() ? it->second : 0;
}

// Shifting by 8 and cutting to a byte isolates the group: 0x01020302 becomes 0x010203, then 3.
// Groups from 128 up give 0, as their IDs have bit 15 set and are not stored.
int CUserStatistics::GetGroupUsers(std::uint8_t group) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    long long total = 0;
    for (const auto& [serverId, users] : m_userCounts)
        if (users >= 1 && static_cast<std::uint8_t>(serverId >> 8) == group)
            total += users;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

// The lock is held while the file is read, so other threads see the old settings or the new ones,
// not a mixture. The leading :: picks the free function; without it the name would mean this
// method.
bool CUserStatistics::LoadSettings()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return ::LoadSettings(m_settings, m_filePath.c_str());
}

CUserStatistics::UserCountMap CUserStatistics::CopyUserCounts() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_userCounts;
}

// Follows the stored iterators, hence the lock for the whole loop. Under one RunID the servers
// appear in the order they were first reported.
std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::int32_t>>> CUserStatistics::CopyCountsByRunId() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::int32_t>>> byRunId;
    for (const auto& [runId, count] : m_runIdIndex)
        byRunId[runId].emplace_back(count->first, count->second);
    return byRunId;
}

CStatisticsSettings CUserStatistics::CopySettings() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_settings;
}

CReportOutcome CUserStatistics::SendStatisticsToStatServer(CSingleDispatch& link)
{
    return SendStatServerReport(&link, nullptr);
}

CReportOutcome CUserStatistics::SendStatisticsToStatServer(const ReportSink& sink)
{
    return SendStatServerReport(nullptr, &sink);
}

// Shared body of both overloads: exactly one of link and testSink is non-null, and link is used
// only when there is no sink.
CReportOutcome CUserStatistics::SendStatServerReport(CSingleDispatch* link, const ReportSink* testSink)
{
    CReportOutcome outcome;
    const char* path = m_filePath.c_str();
    const CStatServerReportSwitches switches = ReadStatServerReportSwitches(path);
    if (!switches.m_send)
        return outcome;
    const auto nationIndex = static_cast<std::uint32_t>(switches.m_nationIndex);
    const UserCountMap counts = CopyUserCounts();

    // The registered connection is borrowed for the whole report, so it cannot go away between
    // two batches.
    std::optional<CSingleDispatch::CHolder> holder;
    // Declared outside the block because sink refers to it until the end. Its lambda keeps a bare
    // pointer to the dispatch, which holder keeps usable.
    ReportSink connectionSink;
    if (!testSink)
    {
        holder.emplace(*link);
        auto* dispatch = static_cast<CStatServerDispatch*>(holder->GetDispatch());
        if (!dispatch)
        {
            outcome.state = CReportOutcome::State::NoConnection;
            return outcome;
        }
        connectionSink = [dispatch](const char* packet, std::size_t length) {
            return dispatch->GetSendStream().WrapCompressAndSend(packet, static_cast<std::uint16_t>(length),
                                                                 CMD_USER_STAT, 0, 0);
        };
    }
    const ReportSink& sink = testSink ? *testSink : connectionSink;
    outcome.state = CReportOutcome::State::Made;

    // One buffer, sized for a full packet, serves all batches. The time is written once, so every
    // packet of a report carries the same one.
    std::vector<char> packet(ReportRecordsOffset + ReportRecordSize * MaxRecordsPerReport, 0);
    FormatReportTime(packet.data() + ReportTimeOffset);
    std::uint16_t records = 0;

    // Sends only the used part: one record makes 34 + 12 = 46 bytes. The record count restarts
    // after a failure too, so a failed batch is not repeated and the next one overwrites it.
    auto sendBatch = [&] {
        std::memcpy(packet.data() + ReportCountOffset, &records, sizeof(records));
        const std::size_t length = ReportRecordsOffset + ReportRecordSize * records;
        if (sink(packet.data(), length))
            ++outcome.sent;
        else
        {
            ++outcome.failed;
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToStatServer", "UserStatData sending failed");
        }
        records = 0;
    };

    for (const auto& [serverId, users] : counts)
    {
        const std::int32_t reported = users < 0 ? 0 : users;
        // Zone 0 has to be caught here because SetUserInfo lets it in: 0x00010302 is logged as
        // 66306 and left out.
        if (serverId < LowestValidServerId || (serverId & ChannelBit23))
        {
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToStatServer", "Invalid serverID: %u",
                       serverId);
            continue;
        }
        char* record = packet.data() + ReportRecordsOffset + ReportRecordSize * records;
        PutU32(record, nationIndex);
        PutU32(record + 4, serverId);
        PutU32(record + 8, static_cast<std::uint32_t>(reported));
        DefaultLog.Log(LOG_INF, "UserStat log: %d/%u/%d", static_cast<int>(nationIndex), serverId, reported);
        ++outcome.records;
        // Sending as soon as the 999th record is in keeps the next write inside the buffer.
        if (++records == MaxRecordsPerReport)
            sendBatch();
    }
    // Sends the remainder. An empty table, or an exact multiple of 999 records, leaves nothing
    // here, so no packet without records goes out.
    if (records > 0)
        sendBatch();
    return outcome;
}

CReportOutcome CUserStatistics::SendStatisticsToPelorin()
{
    CReportOutcome outcome;
    const char* path = m_filePath.c_str();
    const CPortalReportSwitches switches = ReadPortalReportSwitches(path);
    if (!switches.m_send)
        return outcome;
    const char* gameId = switches.m_gameID.c_str();

    UserCountMap counts;
    CStatisticsSettings settings;
    {
        // One lock for both copies makes counts and settings belong to the same moment, and it is
        // released before the first connect can block.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        counts = m_userCounts;
        settings = m_settings;
    }
    // Without an address every request would go to this machine itself.
    if (!settings.m_portalAddress.HasAddress() || settings.m_portalAddress.GetPort() == 0)
    {
        outcome.state = CReportOutcome::State::NoPortal;
        return outcome;
    }
    outcome.state = CReportOutcome::State::Made;

    // The requests run one after the other on the caller's thread (castellan's process thread).
    // A refused connect is quick and the next request is still tried; a portal that does not
    // answer at all would cost the connect time-out once per server, so after the first time-out
    // the rest of this report is skipped.
    bool portalSilent = false;
    unsigned skipped = 0;
    for (const auto& [serverId, users] : counts)
    {
        if (serverId <= 0x00FFFFFFu || (serverId & ChannelBit23) || users <= 0)
            continue;
        // The group byte is read as a signed 8-bit key, as the portal's group names were always
        // keyed: groups 128..255 have no portal name.
        const auto groupKey = static_cast<std::uint32_t>(static_cast<std::int32_t>(
            static_cast<std::int8_t>((serverId >> 8) & 0xFF)));
        auto group = settings.m_groupNames.find(groupKey);
        if (group == settings.m_groupNames.end())
            continue;
        // The portal gets the zone byte less one and the channel byte unchanged: 0x02010302 in a
        // group named Alpha is sent as Alpha-1-1. The check above ensures a zone byte of at least
        // 1, so the result is not negative.
        const int zone = static_cast<int>((serverId >> 24) & 0xFF) - 1;
        const int channel = static_cast<int>((serverId >> 16) & 0xFF);
        const std::string text = PelorinRequest::Format(gameId, group->second.c_str(), zone, channel, users);
        // Counted before the silent check, so skipped servers are included: three servers and a
        // silent portal give records 3, failed 1, skipped 2.
        ++outcome.records;
        if (portalSilent)
        {
            ++skipped;
            continue;
        }

        const PelorinRequest::Result result =
            PelorinRequest::Send(settings.m_portalAddress.m_address,
                                  static_cast<std::uint16_t>(settings.m_portalAddress.GetPort()), text);
        if (result.step == PelorinRequest::Step::Sent)
            ++outcome.sent;
        else
            ++outcome.failed;
        switch (result.step)
        {
        case PelorinRequest::Step::Socket:
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToPelorin",
                       "Pelorin user send failed : socket create failed - %d", result.error);
            break;
        case PelorinRequest::Step::Connect:
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToPelorin",
                       "Pelorin user send failed : connect failed - %d", result.error);
            // Only a time-out ends the sending; a refused connect leaves the flag false. Once true
            // it stays true, as no later request reaches this line.
            portalSilent = result.error == ETIMEDOUT;
            break;
        case PelorinRequest::Step::Send:
            ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToPelorin",
                       "Pelorin user send failed : send failed - %d", result.error);
            break;
        case PelorinRequest::Step::Sent:
            DefaultLog.Log(LOG_INF, "'%s':%d bytes send complete", text.c_str(), static_cast<int>(text.size()));
            break;
        }
    }
    if (skipped > 0)
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "CUserStatistics::SendStatisticsToPelorin",
                   "Pelorin user send skipped : the portal did not answer - %u requests left for the next report",
                   skipped);
    outcome.skipped = skipped;
    return outcome;
}
