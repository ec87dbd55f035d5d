#include "ManageLibrary/Network/Dispatch/ReportConflation.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

using namespace ServerManage;

namespace
{
// Appends the ServerIDs a user-count packet counts to servers, sorted and unique, and returns
// how many; false when it is no user-count packet a console would read counts from.
bool CountedServers(const ManagePacket& packet, std::vector<std::uint32_t>& servers, std::size_t& count)
{
    if (packet.usDataLen < sizeof(ProcessInfoData))
        return false;
    ProcessInfoData info;
    std::memcpy(&info, packet.Data(), sizeof(info));
    if (info.dwKind != ProcessInfoData::KindUserCounts)
        return false;
    const std::size_t room = (packet.usDataLen - sizeof(ProcessInfoData)) / sizeof(UserCountEntry);
    const std::size_t entries = std::min<std::size_t>(info.dwEntryCount, room);
    const std::size_t at = servers.size();
    servers.resize(at + entries);
    for (std::size_t i = 0; i < entries; ++i)
    {
        UserCountEntry entry;
        std::memcpy(&entry, packet.Data() + sizeof(ProcessInfoData) + i * sizeof(entry), sizeof(entry));
        servers[at + i] = entry.dwServerID;
    }
    std::sort(servers.begin() + static_cast<std::ptrdiff_t>(at), servers.end());
    servers.erase(std::unique(servers.begin() + static_cast<std::ptrdiff_t>(at), servers.end()), servers.end());
    count = servers.size() - at;
    return true;
}

// Removes from indices every index whose entry is dead.
template <class Entries>
void Prune(std::vector<std::size_t>& indices, const Entries& entries)
{
    indices.erase(std::remove_if(indices.begin(), indices.end(), [&](std::size_t i) { return !entries[i].live; }),
                  indices.end());
}
} // namespace

void CReportConflation::Add(const ManagePacket& packet)
{
    if (packet.Cmd == CMD_PROCESS_STATUS && packet.usDataLen % sizeof(ProcessStatus) == 0)
    {
        CHeaderFields fields{packet.dwParam1, packet.dwParam2, packet.dwParam3, packet.dwRunID, packet.usSubCommand,
                             static_cast<std::uint16_t>(packet.Error & 0xFF)};
        for (std::size_t i = 0; i < packet.usDataLen / sizeof(ProcessStatus); ++i)
        {
            ProcessStatus record;
            std::memcpy(&record, packet.Data() + i * sizeof(record), sizeof(record));
            AddStatusRecord(record, fields);
        }
        return;
    }
    if (packet.Cmd == CMD_PROCESS_INFO)
    {
        AddCounts(packet);
        return;
    }
    AddWhole(EKind::Other, packet, packet.dwRunID);
}

void CReportConflation::AddStatus(const ProcessStatus& record)
{
    AddStatusRecord(record, CHeaderFields{});
}

void CReportConflation::AddStatusRecord(const ProcessStatus& record, const CHeaderFields& fields)
{
    ++m_takenIn;
    const bool stopped = !(record.dwProcessFlags & ProcessStatus::RunningFlag);
    std::vector<std::size_t>& earlier = m_statusAt[record.dwRunID];
    // A later record replaces an earlier one, except that a stopped record's clearing of the
    // user counts must survive a running one after it.
    for (std::size_t i : earlier)
        if (stopped || !m_entries[i].stopped)
            Kill(m_entries[i]);
    Prune(earlier, m_entries);
    CEntry entry{EKind::Status};
    entry.stopped = stopped;
    entry.runID = record.dwRunID;
    entry.fields = fields;
    entry.status = record;
    earlier.push_back(m_entries.size());
    m_entries.push_back(std::move(entry));
    ++m_live;
}

void CReportConflation::AddCounts(const ManagePacket& packet)
{
    const std::size_t at = m_servers.size();
    std::size_t count = 0;
    if (!CountedServers(packet, m_servers, count))
    {
        AddWhole(EKind::Other, packet, packet.dwRunID);
        return;
    }
    const auto mine = m_servers.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<std::size_t>& earlier = m_countsAt[packet.dwRunID];
    // An earlier packet is replaced only by one that sets every count it set.
    for (std::size_t i : earlier)
    {
        const auto theirs = m_servers.begin() + static_cast<std::ptrdiff_t>(m_entries[i].serversAt);
        if (std::includes(mine, mine + static_cast<std::ptrdiff_t>(count), theirs,
                          theirs + static_cast<std::ptrdiff_t>(m_entries[i].serverCount)))
            Kill(m_entries[i]);
    }
    Prune(earlier, m_entries);
    earlier.push_back(m_entries.size());
    AddWhole(EKind::Counts, packet, packet.dwRunID, at, count);
}

void CReportConflation::AddWhole(EKind kind, const ManagePacket& packet, std::uint32_t runID, std::size_t serversAt,
                                 std::size_t serverCount)
{
    ++m_takenIn;
    CEntry entry{kind};
    entry.runID = runID;
    const auto* bytes = reinterpret_cast<const char*>(&packet);
    entry.packetAt = m_bytes.size();
    entry.packetLength = sizeof(ManagePacket) + packet.usDataLen;
    m_bytes.insert(m_bytes.end(), bytes, bytes + entry.packetLength);
    entry.serversAt = serversAt;
    entry.serverCount = serverCount;
    m_entries.push_back(entry);
    ++m_live;
}

void CReportConflation::Kill(CEntry& entry)
{
    if (!entry.live)
        return;
    entry.live = false;
    --m_live;
}

void CReportConflation::Drain(const Emit& emit)
{
    // The status packet being filled, the fields it carries and the RunIDs of its stopped records.
    std::vector<char> batch(sizeof(ManagePacket) + PROCESS_STATUS_PER_PACKET * sizeof(ProcessStatus));
    auto& head = *reinterpret_cast<ManagePacket*>(batch.data());
    std::size_t records = 0;
    CHeaderFields batchFields;
    std::unordered_set<std::uint32_t> stoppedInBatch;
    std::vector<char> packetCopy;
    auto sendBatch = [&] {
        if (records == 0)
            return;
        const std::size_t data = records * sizeof(ProcessStatus);
        std::memset(&head, 0, sizeof(head));
        head.StartBit = PacketHeader::StartBitValue;
        head.Cmd = CMD_PROCESS_STATUS;
        head.Len = static_cast<std::uint16_t>(sizeof(ManagePacket) + data);
        head.Error = batchFields.error;
        head.dwParam1 = batchFields.param1;
        head.dwParam2 = batchFields.param2;
        head.dwParam3 = batchFields.param3;
        head.dwRunID = batchFields.runID;
        head.usSubCommand = batchFields.subCommand;
        head.usDataLen = static_cast<std::uint16_t>(data);
        emit(head);
        records = 0;
        stoppedInBatch.clear();
    };
    for (const CEntry& entry : m_entries)
    {
        if (!entry.live)
            continue;
        ++m_handedOn;
        if (entry.kind == EKind::Status)
        {
            if (records > 0 && !(entry.fields == batchFields))
                sendBatch();
            batchFields = entry.fields;
            std::memcpy(batch.data() + sizeof(ManagePacket) + records * sizeof(ProcessStatus), &entry.status,
                        sizeof(ProcessStatus));
            ++records;
            if (entry.stopped)
                stoppedInBatch.insert(entry.runID);
            if (records == PROCESS_STATUS_PER_PACKET)
                sendBatch();
            continue;
        }
        // User counts may overtake the records of the open packet, except a stopped one of their
        // own RunID (it came earlier and clears what they set); anything else waits for it.
        if (entry.kind == EKind::Other || stoppedInBatch.count(entry.runID) != 0)
            sendBatch();
        // Copied out: the packet's bytes need not be aligned for the header in the shared buffer.
        packetCopy.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(entry.packetAt),
                          m_bytes.begin() + static_cast<std::ptrdiff_t>(entry.packetAt + entry.packetLength));
        emit(*reinterpret_cast<const ManagePacket*>(packetCopy.data()));
    }
    sendBatch();
    // The RunID lists stay for the next pulse, unless far more RunIDs came over time than a pulse
    // brings (an agent inventing RunIDs must not make them grow without end).
    const std::size_t bound = 4 * m_entries.size() + 65536;
    for (auto* lists : {&m_statusAt, &m_countsAt})
    {
        if (lists->size() > bound)
            lists->clear();
        for (auto& [runID, indices] : *lists)
            indices.clear();
    }
    m_entries.clear();
    m_bytes.clear();
    m_servers.clear();
    m_live = 0;
}
