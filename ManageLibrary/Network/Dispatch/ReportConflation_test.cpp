// The agents' reports of a pulse reduced to what is current: the latest status per RunID, in
// packets of up to 177 records, and what a console makes of the result equal to what it makes of
// every report.

#include "ManageLibrary/Network/Dispatch/ReportConflation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ServerManage;

namespace
{
// The mark goes into dwConnectionFlags, which the conflation never reads, so a test can tell apart
// two records of one RunID that are otherwise equal.
ProcessStatus Status(std::uint32_t runID, bool running, std::uint32_t mark = 0)
{
    ProcessStatus s{};
    s.dwRunID = runID;
    s.dwProcessFlags = running ? ProcessStatus::RunningFlag : 0;
    s.dwConnectionFlags = mark;
    return s;
}

// Builds a clear status packet. The vector starts zeroed, so header fields not set here are 0,
// among them dwRunID: the RunIDs are in the records. Packets with different param1 values may not
// be merged by Drain.
std::vector<char> StatusPacket(const std::vector<ProcessStatus>& records, std::uint32_t param1 = 0)
{
    std::vector<char> p(sizeof(ManagePacket) + records.size() * sizeof(ProcessStatus));
    auto* m = reinterpret_cast<ManagePacket*>(p.data());
    m->StartBit = PacketHeader::StartBitValue;
    m->Cmd = CMD_PROCESS_STATUS;
    m->Len = static_cast<std::uint16_t>(p.size());
    m->dwParam1 = param1;
    m->usDataLen = static_cast<std::uint16_t>(records.size() * sizeof(ProcessStatus));
    // An empty vector may return a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!records.empty())
        std::memcpy(m->Data(), records.data(), m->usDataLen);
    return p;
}

// Builds a CMD_PROCESS_INFO packet from (ServerID, users) pairs, with the reporting RunID in the
// header. A kind other than KindUserCounts gives a packet that the conflation has to pass on
// whole.
std::vector<char> CountsPacket(std::uint32_t runID, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& counts,
                               std::uint32_t kind = ProcessInfoData::KindUserCounts)
{
    std::vector<char> p(sizeof(ManagePacket) + sizeof(ProcessInfoData) + counts.size() * sizeof(UserCountEntry));
    auto* m = reinterpret_cast<ManagePacket*>(p.data());
    m->StartBit = PacketHeader::StartBitValue;
    m->Cmd = CMD_PROCESS_INFO;
    m->Len = static_cast<std::uint16_t>(p.size());
    m->dwRunID = runID;
    m->usDataLen = static_cast<std::uint16_t>(p.size() - sizeof(ManagePacket));
    ProcessInfoData info{};
    info.dwKind = kind;
    info.dwEntryCount = static_cast<std::uint32_t>(counts.size());
    std::memcpy(m->Data(), &info, sizeof(info));
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        const UserCountEntry e{counts[i].first, counts[i].second};
        // Copied byte by byte, so nothing is assumed about the alignment of the entries behind the
        // header.
        std::memcpy(m->Data() + sizeof(info) + i * sizeof(e), &e, sizeof(e));
    }
    return p;
}

// A view into the vector, not a copy. Given a temporary, it lasts until the end of the full
// expression, which is enough for Add because Add copies what it keeps.
const ManagePacket& AsPacket(const std::vector<char>& bytes)
{
    return *reinterpret_cast<const ManagePacket*>(bytes.data());
}

// What a console keeps of the reports: the last record per RunID and the user count per server
// with the RunID that reported it (a stopped record clears its RunID's counts first).
struct CConsoleModel
{
    // The raw bytes of the record, so comparing two models compares the whole record, mark
    // included.
    std::map<std::uint32_t, std::string> records;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> counts; // server -> (users, RunID)

    void Apply(const ManagePacket& p)
    {
        if (p.Cmd == CMD_PROCESS_STATUS)
        {
            const std::size_t n = p.usDataLen / sizeof(ProcessStatus);
            std::vector<ProcessStatus> rs(n);
            std::memcpy(rs.data(), p.Data(), n * sizeof(ProcessStatus));
            // Counts are cleared in a pass of its own before any record is stored. The server
            // keeps its entry with 0 users and the old RunID, so a model that missed a stopped
            // record differs from one that saw it.
            for (const ProcessStatus& r : rs)
                if (!(r.dwProcessFlags & ProcessStatus::RunningFlag))
                    for (auto& [server, value] : counts)
                        if (value.second == r.dwRunID)
                            value.first = 0;
            for (const ProcessStatus& r : rs)
                records[r.dwRunID] = std::string(reinterpret_cast<const char*>(&r), sizeof(r));
            return;
        }
        ProcessInfoData info;
        std::memcpy(&info, p.Data(), sizeof(info));
        if (info.dwKind != ProcessInfoData::KindUserCounts)
            return;
        // Relies on dwEntryCount matching the entries present, as CountsPacket sets it.
        for (std::uint32_t i = 0; i < info.dwEntryCount; ++i)
        {
            UserCountEntry e;
            std::memcpy(&e, p.Data() + sizeof(info) + i * sizeof(e), sizeof(e));
            // The latest report takes over the server together with its RunID; a later stop of the
            // previous RunID no longer clears it.
            counts[e.dwServerID] = {e.dwUserCount, p.dwRunID};
        }
    }
    bool operator==(const CConsoleModel&) const = default;
};

// Copies each packet inside the callback, because Drain reuses its buffers for the next packet and
// the reference is good only during the call.
std::vector<std::vector<char>> Drained(CReportConflation& conflation)
{
    std::vector<std::vector<char>> out;
    conflation.Drain([&](const ManagePacket& p) {
        const auto* bytes = reinterpret_cast<const char*>(&p);
        out.emplace_back(bytes, bytes + sizeof(ManagePacket) + p.usDataLen);
    });
    return out;
}

std::vector<ProcessStatus> RecordsOf(const std::vector<char>& packet)
{
    const ManagePacket& p = AsPacket(packet);
    std::vector<ProcessStatus> rs(p.usDataLen / sizeof(ProcessStatus));
    std::memcpy(rs.data(), p.Data(), rs.size() * sizeof(ProcessStatus));
    return rs;
}
} // namespace

// Covers replacement by RunID, the split at 177 records, and reuse of one object over several
// pulses.
TEST(ReportConflation, TheLastStatusPerRunIDIsKeptAndDifferentRunIDsAllGoIn177RecordPackets)
{
    CReportConflation conflation;
    conflation.Add(AsPacket(StatusPacket({Status(7, true, 1)})));
    conflation.Add(AsPacket(StatusPacket({Status(7, true, 2), Status(8, true, 1)})));
    conflation.Add(AsPacket(StatusPacket({Status(7, true, 3)})));
    std::vector<std::vector<char>> out = Drained(conflation);
    ASSERT_EQ(out.size(), 1u);
    std::vector<ProcessStatus> records = RecordsOf(out[0]);
    ASSERT_EQ(records.size(), 2u);
    // RunID 8 comes first: the last record of 7 is appended at its own place of arrival and does
    // not take over the place of the record it replaces.
    EXPECT_EQ(records[0].dwRunID, 8u);
    EXPECT_EQ(records[1].dwRunID, 7u);
    EXPECT_EQ(records[1].dwConnectionFlags, 3u) << "the console gets the last of the three";
    EXPECT_TRUE(conflation.IsEmpty());
    EXPECT_TRUE(Drained(conflation).empty()) << "a drained pulse starts empty";

    // 400 machines' records, one a packet: 177 + 177 + 46, every RunID once, in arrival order.
    for (std::uint32_t id = 1; id <= 400; ++id)
        conflation.Add(AsPacket(StatusPacket({Status(id, true)})));
    // RunIDs 7 and 8 occur again in this second pulse, so index lists left over from the first
    // would point at entries that are gone.
    out = Drained(conflation);
    ASSERT_EQ(out.size(), 3u);
    std::vector<std::uint32_t> ids;
    for (const auto& packet : out)
        for (const ProcessStatus& r : RecordsOf(packet))
            ids.push_back(r.dwRunID);
    EXPECT_EQ(RecordsOf(out[0]).size(), 177u);
    EXPECT_EQ(RecordsOf(out[2]).size(), 46u);
    ASSERT_EQ(ids.size(), 400u);
    // Records with equal header fields are split by number only, so reading the packets one after
    // the other gives 1 to 400 without a gap.
    for (std::uint32_t i = 0; i < 400; ++i)
        EXPECT_EQ(ids[i], i + 1);
    // The first pulse took in 1 + 2 + 1 = 4 records and handed on 2; the second took in and handed
    // on 400. The counters run on across Drain.
    EXPECT_EQ(conflation.GetTakenIn(), 404u);
    EXPECT_EQ(conflation.GetHandedOn(), 402u);
}

// Checks the exceptions to keeping the last report only: a stopped record survives a later running
// one, and counts may not pass a stopped record of their own RunID.
TEST(ReportConflation, StoppedRecordsAndTheCountsAroundThemKeepTheirOrder)
{
    CReportConflation conflation;
    conflation.Add(AsPacket(CountsPacket(5, {{0x0102, 40}})));   // counts, then the server stops
    conflation.Add(AsPacket(StatusPacket({Status(5, false)})));
    conflation.Add(AsPacket(StatusPacket({Status(5, true)})));  // started again: running, no counts yet
    conflation.Add(AsPacket(StatusPacket({Status(6, true)})));
    std::vector<std::vector<char>> out = Drained(conflation);
    // The counts came before the stop and go out at once. The stopped and running records of 5 and
    // the record of 6 then share one packet, as their header fields are equal.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(AsPacket(out[0]).Cmd, CMD_PROCESS_INFO);
    const std::vector<ProcessStatus> records = RecordsOf(out[1]);
    ASSERT_EQ(records.size(), 3u) << "the stopped record stays: it clears the 40 users";
    EXPECT_EQ(records[0].dwProcessFlags, 0u);
    EXPECT_EQ(records[1].dwProcessFlags, 1u);

    // A stopped record, then counts of its RunID: the counts wait for the record's packet.
    conflation.Add(AsPacket(StatusPacket({Status(9, true), Status(5, false)})));
    conflation.Add(AsPacket(CountsPacket(5, {{0x0102, 3}})));
    conflation.Add(AsPacket(CountsPacket(9, {{0x0202, 4}})));
    out = Drained(conflation);
    // The counts of 5 force out the open packet holding the stop of 5. Sent the other way round,
    // the stop would set the 3 new users back to 0.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(AsPacket(out[0]).Cmd, CMD_PROCESS_STATUS);
    EXPECT_EQ(AsPacket(out[1]).dwRunID, 5u);
    EXPECT_EQ(AsPacket(out[2]).dwRunID, 9u);
}

// Checks what must not be merged: records from packets with different header fields, process info
// of another kind, and counts that do not cover the earlier ones.
TEST(ReportConflation, PacketFieldsAndOtherKindsTravelUnchanged)
{
    CReportConflation conflation;
    conflation.Add(AsPacket(StatusPacket({Status(1, true)}, 11)));
    conflation.Add(AsPacket(StatusPacket({Status(2, true)}, 22)));
    conflation.Add(AsPacket(CountsPacket(3, {{0x0102, 9}}, 7))); // not user counts: passed on as it came
    conflation.Add(AsPacket(CountsPacket(3, {{0x0102, 9}}, 7)));
    conflation.AddStatus(Status(4, false));
    std::vector<std::vector<char>> out = Drained(conflation);
    // Two status packets because 11 and 22 differ, two equal info packets that do not replace each
    // other, and one for the record from AddStatus. The info packets also force out the open
    // status packet, which keeps the order of arrival.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(AsPacket(out[0]).dwParam1, 11u);
    EXPECT_EQ(AsPacket(out[1]).dwParam1, 22u);
    EXPECT_EQ(out[2], CountsPacket(3, {{0x0102, 9}}, 7));
    EXPECT_EQ(out[3], out[2]);
    EXPECT_EQ(AsPacket(out[4]).dwParam1, 0u);
    EXPECT_EQ(RecordsOf(out[4])[0].dwRunID, 4u);

    // Counts that name fewer servers than the earlier packet do not replace it.
    conflation.Add(AsPacket(CountsPacket(3, {{0x0102, 1}, {0x0202, 2}})));
    // Dropping the earlier packet here would lose the count of 0x0102, which this one does not
    // set.
    conflation.Add(AsPacket(CountsPacket(3, {{0x0202, 5}})));
    EXPECT_EQ(Drained(conflation).size(), 2u);
    conflation.Add(AsPacket(CountsPacket(3, {{0x0202, 5}})));
    // The other way round, the later packet names 0x0202 as well, so nothing of the earlier one is
    // still needed.
    conflation.Add(AsPacket(CountsPacket(3, {{0x0102, 1}, {0x0202, 2}})));
    EXPECT_EQ(Drained(conflation).size(), 1u);
}

// Replays random reports into one model directly and into another through the conflation, then
// compares the two. This is the broad check of the rules that the tests above take one at a time.
TEST(ReportConflation, AConsoleEndsInTheSameStateAsWithEveryReport)
{
    // The fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937 rng(29);
    for (int round = 0; round < 300; ++round)
    {
        CConsoleModel everything, conflated;
        CReportConflation conflation;
        const int reports = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < reports; ++i)
        {
            // Four RunIDs for up to 60 reports, so replacements and stops of the same RunID happen
            // often.
            const std::uint32_t runID = 1 + rng() % 4;
            std::vector<char> packet;
            if (rng() % 2 == 0)
            {
                std::vector<ProcessStatus> records;
                // One to three records, about a third of them stopped; the same RunID may occur
                // twice in one packet.
                for (std::uint32_t n = 1 + rng() % 3; n > 0; --n)
                    records.push_back(Status(1 + rng() % 4, rng() % 3 != 0, rng() % 1000));
                packet = StatusPacket(records);
            }
            else
            {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
                // Each RunID has its own servers (17 to 19 for RunID 1, 65 to 67 for RunID 4). The
                // random subset makes some packets cover the earlier one and others not; it may
                // also be empty.
                for (std::uint32_t server = 1; server <= 3; ++server)
                    if (rng() % 2 == 0)
                        counts.push_back({runID * 16 + server, rng() % 500});
                packet = CountsPacket(runID, counts);
            }
            everything.Apply(AsPacket(packet));
            conflation.Add(AsPacket(packet));
        }
        for (const auto& packet : Drained(conflation))
            conflated.Apply(AsPacket(packet));
        // The final states are compared, not the packets, since dropping and regrouping reports is
        // the purpose.
        ASSERT_EQ(conflated.records, everything.records) << "round " << round;
        ASSERT_EQ(conflated.counts, everything.counts) << "round " << round;
    }
}
