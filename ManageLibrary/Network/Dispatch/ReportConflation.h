#pragma once
// The agents' process reports of one pulse, on their way to the consoles, reduced to what is
// still current when the pulse ends. A console needs the latest state of each process, not every
// report on the way to it: of several CMD_PROCESS_STATUS records for one RunID only the last is
// kept, and of several CMD_PROCESS_INFO user-count packets for one RunID only the last (when it
// names every server the earlier one named). The status records that are left go out in packets
// of up to 177 records.
//
// Exact for the console: replaying what Drain gives leaves a console in the same state as
// replaying every report. So a stopped record is never dropped for a later running one (it
// clears the RunID's user counts, which the running one does not), and a user-count packet goes
// out before any packet that holds a stopped record of its RunID that came after it (and after
// one that came before it). Order per RunID is kept; packets of any other kind, and status
// packets whose data are no whole number of records, pass unchanged in their place.
//
// A status record keeps the parameters, RunID, sub-command and error of the packet it came in:
// records from packets that differ in those never share a packet.
//
// Plain data, no lock: castellan's process thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CReportConflation
{
public:
    // Receives each packet to send, clear (not wrapped): 32 + usDataLen bytes from its start.
    using Emit = std::function<void(const ServerManage::ManagePacket& packet)>;

    // An agent's CMD_PROCESS_STATUS or CMD_PROCESS_INFO that passed the manage length check.
    void Add(const ServerManage::ManagePacket& packet);
    // One status record in a packet with every fixed field 0 (a lost agent's processes).
    void AddStatus(const ServerManage::ProcessStatus& record);

    // Hands what is left, in order, to emit, and empties the pulse.
    void Drain(const Emit& emit);

    bool IsEmpty() const { return m_live == 0; }
    // Reports taken in (status records count one each) and handed on since construction.
    std::uint64_t GetTakenIn() const { return m_takenIn; }
    std::uint64_t GetHandedOn() const { return m_handedOn; }

private:
    enum class EKind : std::uint8_t
    {
        Status,  // one record
        Counts,  // a whole CMD_PROCESS_INFO with user counts
        Other,   // a whole packet, passed on as it came
    };
    // The fields of the packet a status record came in.
    struct CHeaderFields
    {
        std::uint32_t param1 = 0, param2 = 0, param3 = 0, runID = 0;
        std::uint16_t subCommand = 0;
        std::uint16_t error = 0;
        bool operator==(const CHeaderFields&) const = default;
    };
    struct CEntry
    {
        EKind kind;
        bool live = true;
        bool stopped = false;                // a status record whose running bit is clear
        std::uint32_t runID = 0;
        CHeaderFields fields;                // Status
        ServerManage::ProcessStatus status{}; // Status
        // Counts, Other: the whole clear packet, at m_bytes[packetAt, packetAt + packetLength).
        std::size_t packetAt = 0, packetLength = 0;
        // Counts: the ServerIDs it counts, sorted, at m_servers[serversAt, serversAt + serverCount).
        std::size_t serversAt = 0, serverCount = 0;
    };

    void AddStatusRecord(const ServerManage::ProcessStatus& record, const CHeaderFields& fields);
    void AddCounts(const ServerManage::ManagePacket& packet);
    void AddWhole(EKind kind, const ServerManage::ManagePacket& packet, std::uint32_t runID,
                  std::size_t serversAt = 0, std::size_t serverCount = 0);
    void Kill(CEntry& entry);

    // All kept across pulses with their capacity (emptied, not freed), so that a pulse's reports
    // cost no allocation once the farm's size has been seen.
    std::vector<CEntry> m_entries;  // in the order they came
    std::vector<char> m_bytes;      // the whole packets of the entries
    std::vector<std::uint32_t> m_servers;
    // Indices of live entries by RunID (an empty list: none this pulse).
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> m_statusAt;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> m_countsAt;
    std::size_t m_live = 0;
    std::uint64_t m_takenIn = 0;
    std::uint64_t m_handedOn = 0;
};
