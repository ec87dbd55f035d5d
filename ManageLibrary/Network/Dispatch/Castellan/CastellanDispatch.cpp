#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/LogText.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Utility/Time/Clock.h"
#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"

CCastellanDispatch::CCastellanDispatch(CSession& session, CCastellanContext& context)
    : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch), m_context(context),
      m_rhythm(context.settings.reportRhythm, ZirTime::GetTickCount())
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CCastellanDispatch Created", static_cast<void*>(this));
}

CCastellanDispatch::~CCastellanDispatch()
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CCastellanDispatch Destroyed", static_cast<void*>(this));
}

void CCastellanDispatch::Connected()
{
    CSession& session = GetSession();
    m_address = session.GetRemoteAddr();
    m_rhythm = CReportRhythm(m_context.settings.reportRhythm, ZirTime::GetTickCount());
    // Connected runs once per session at its first pass: the table takes this dispatch whatever
    // was there, and what was there is let go.
    if (const CDispatchRef previous = m_context.agents.Register(m_address, *this))
        static_cast<CCastellanDispatch*>(previous.get())->Displace(*this);
    m_registered = true;
    CastellanAudit::Agent(m_context.Trail(), session.GetRemoteAddrText(), true);

    CBailiffManager& runInfos = m_context.RunInfos();
    CBailiffManager::RunInfoMap machineRunInfos;
    runInfos.GetRunInfoByIP(m_address, machineRunInfos);
    if (!runInfos.SendRunInfo(session, machineRunInfos))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "SS:0x%p/DP:0x%p/IP:%15s/Send runInfo failed", static_cast<void*>(&session),
                static_cast<void*>(this), session.GetRemoteAddrText());
    }
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/Key:%u/CCastellanDispatch Connected", static_cast<void*>(this), m_address);
}

void CCastellanDispatch::Disconnected()
{
    // Only the agent that holds the registration speaks for the machine: a refused duplicate
    // leaving must not unregister the agent that stays, nor report its processes as gone.
    if (m_registered)
    {
        m_context.agents.Remove(m_address);
        m_registered = false;
        CastellanAudit::Agent(m_context.Trail(), GetSession().GetRemoteAddrText(), false);

        CBailiffManager::RunInfoMap machineRunInfos;
        m_context.RunInfos().GetRunInfoByIP(m_address, machineRunInfos);
        // Nobody reports for the machine's processes any more: their players no longer count,
        // as for a process reported stopped. That covers RunIDs this agent counted players for
        // that are no longer among the machine's run infos (a reload removed them).
        CUserStatistics& statistics = m_context.statistics;
        for (const std::uint32_t runId : m_countedRunIds)
            statistics.ClearUserInfo(runId);
        m_countedRunIds.clear();
        // The news goes with the pulse's reports, after whatever this agent reported earlier in
        // the pulse, in packets of up to 177 records.
        for (const auto& [runId, info] : machineRunInfos)
        {
            statistics.ClearUserInfo(runId);
            m_context.consoles.ProcessGone(runId);
        }
    }
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/Key:%u/CCastellanDispatch Disconnected", static_cast<void*>(this),
            m_address);
}

void CCastellanDispatch::Displace(CCastellanDispatch& successor)
{
    CSession& session = GetSession();
    // Through the fold: a storm of connections from one machine's address costs the log a few lines.
    ZIR_LOG_PEER_AS(DefaultLog, session.GetRemoteAddr(), session.GetRemoteAddrText(), LOG_ERR,
                    "CCastellanDispatch::Displace",
                    "SS:0x%p/DP:0x%p/IP:%15s/A newer agent connection from this machine replaces this one; closed",
                    static_cast<void*>(&session), static_cast<void*>(this), session.GetRemoteAddrText());
    m_registered = false;
    successor.m_countedRunIds.insert(m_countedRunIds.begin(), m_countedRunIds.end());
    m_countedRunIds.clear();
    session.CloseSession();
}

bool CCastellanDispatch::ParseData(char* data, std::uint32_t& length)
{
    m_lastArrivalTick.store(ZirTime::GetTickCount(), std::memory_order_relaxed);
    m_arrivals.fetch_add(1, std::memory_order_release);
    return CZirServerDispatch::ParseData(data, length);
}

void CCastellanDispatch::ObserveArrivals()
{
    const std::uint32_t arrivals = m_arrivals.load(std::memory_order_acquire);
    if (arrivals == m_arrivalsSeen)
        return;
    m_arrivalsSeen = arrivals;
    m_rhythm.OnReport(m_lastArrivalTick.load(std::memory_order_relaxed));
}

bool CCastellanDispatch::IsLive()
{
    if (!m_registered || m_cutOff || !GetSession().IsConnected())
        return false;
    ObserveArrivals();
    return !m_rhythm.IsCutOff(ZirTime::GetTickCount());
}

bool CCastellanDispatch::Dispatch()
{
    const bool result = CZirServerDispatch::Dispatch();
    ObserveArrivals();
    const std::uint32_t now = ZirTime::GetTickCount();
    if (!m_cutOff && m_rhythm.IsCutOff(now))
    {
        m_cutOff = true;
        CSession& session = GetSession();
        ZIR_LOG(DefaultLog, LOG_ERR,
                "SS:0x%p/DP:0x%p/IP:%15s/Agent silent for %u ms after reporting steadily; link taken as dead, closed",
                static_cast<void*>(&session), static_cast<void*>(this), session.GetRemoteAddrText(),
                m_rhythm.SilenceMs(now));
        session.CloseSession();
    }
    return result;
}

bool CCastellanDispatch::DispatchPacket(PacketHeader* packet)
{
    auto& manage = *reinterpret_cast<ServerManage::ManagePacket*>(packet);
    switch (packet->Cmd)
    {
    case ServerManage::CMD_PROCESS_STATUS:
        ClearStoppedProcesses(manage);
        RecordServerFigures(manage);
        RelayPacketToStewards(manage);
        break;
    case ServerManage::CMD_PROCESS_INFO:
        RelayPacketToStewards(manage);
        break;
    default: {
        char ip[CINETAddr::TextSize];
        CINETAddr::ToDotted(m_account.dwIP, ip);
        // Folded per peer: an agent may send these as fast as it likes. An agent has no account
        // address, so the line names the connection's.
        CSession& session = GetSession();
        ZIR_LOG_PEER_AS(DefaultLog, session.GetRemoteAddr(), session.GetRemoteAddrText(), LOG_ERR,
                        "CCastellanDispatch::DispatchPacket", "ID:%s/Name:%s/IP:%s/Cmd:0x%02x/Undefined command.",
                        CLogText(m_account.szID, sizeof(m_account.szID)).c_str(),
                        CLogText(m_account.szFullName, sizeof(m_account.szFullName)).c_str(),
                        m_account.dwIP != 0 ? ip : session.GetRemoteAddrText(), packet->Cmd);
        break;
    }
    }
    return true;
}

void CCastellanDispatch::ClearStoppedProcesses(const ServerManage::ManagePacket& packet)
{
    const std::size_t size = packet.Len & PacketHeader::LengthMask;
    if (size < sizeof(ServerManage::ManagePacket) || size != sizeof(ServerManage::ManagePacket) + packet.usDataLen ||
        packet.usDataLen % sizeof(ServerManage::ProcessStatus) != 0)
        return;
    CUserStatistics& statistics = m_context.statistics;
    const std::size_t records = packet.usDataLen / sizeof(ServerManage::ProcessStatus);
    for (std::size_t i = 0; i < records; ++i)
    {
        ServerManage::ProcessStatus status;
        std::memcpy(&status, packet.Data() + i * sizeof(status), sizeof(status));
        if (!(status.dwProcessFlags & ServerManage::ProcessStatus::RunningFlag))
            statistics.ClearUserInfo(status.dwRunID);
    }
}

void CCastellanDispatch::RecordServerFigures(const ServerManage::ManagePacket& packet)
{
    const std::size_t size = packet.Len & PacketHeader::LengthMask;
    if (size != sizeof(ServerManage::ManagePacket) + packet.usDataLen ||
        packet.usDataLen % sizeof(ServerManage::ProcessStatus) != 0)
        return;
    std::lock_guard<std::mutex> guard(m_figuresLock);
    for (std::size_t i = 0; i < packet.usDataLen / sizeof(ServerManage::ProcessStatus); ++i)
    {
        ServerManage::ProcessStatus status;
        std::memcpy(&status, packet.Data() + i * sizeof(status), sizeof(status));
        const ServerManage::AgentStatusRest rest = ServerManage::DecodeAgentStatusRest(status);
        if (!(status.dwProcessFlags & ServerManage::ProcessStatus::RunningFlag) || !rest.HasFigures())
        {
            m_figures.erase(status.dwRunID);
            continue;
        }
        ServerFigures& figures = m_figures[status.dwRunID];
        figures.hasCpu = rest.HasCpu();
        figures.cpuPercent = rest.CpuPercent();
        figures.residentBytes = static_cast<std::uint64_t>(rest.residentKiB) * 1024;
        figures.processes = rest.processes;
    }
}

void CCastellanDispatch::CopyServerFigures(std::map<std::uint32_t, ServerFigures>& out) const
{
    std::lock_guard<std::mutex> guard(m_figuresLock);
    for (const auto& [runID, figures] : m_figures)
        out[runID] = figures;
}

void CCastellanDispatch::RelayPacketToStewards(ServerManage::ManagePacket& packet)
{
    if (!ServerManage::CheckManagePacketLength(&packet))
        return;
    constexpr std::size_t KindOffset = offsetof(ServerManage::ProcessInfoData, dwKind);
    if (packet.usDataLen >= KindOffset + sizeof(std::uint32_t))
    {
        ServerManage::ProcessInfoData info{};
        std::memcpy(&info, packet.Data(), std::min<std::size_t>(packet.usDataLen, sizeof(info)));
        if (info.dwKind == ServerManage::ProcessInfoData::KindUserCounts)
        {
            ZIR_LOG(DefaultLog, LOG_DET, "RunID:%d/PID:%d/Setting UserInfo", static_cast<int>(packet.dwRunID),
                    static_cast<int>(info.dwProcessID));
            // Only entries that lie inside the data count, whatever the agent claims; with fewer
            // than 28 data bytes there is not even an entry count to read.
            std::size_t entries = 0;
            if (packet.usDataLen >= sizeof(ServerManage::ProcessInfoData))
            {
                const std::size_t room =
                    (packet.usDataLen - sizeof(ServerManage::ProcessInfoData)) / sizeof(ServerManage::UserCountEntry);
                entries = std::min<std::size_t>(info.dwEntryCount, room);
            }
            m_countedRunIds.insert(packet.dwRunID);
            m_context.statistics.SetUserInfo(
                packet.dwRunID,
                reinterpret_cast<const ServerManage::UserCountEntry*>(packet.Data() +
                                                                      sizeof(ServerManage::ProcessInfoData)),
                entries);
        }
    }
    // Collected for the end of the pulse, when what is still current goes to every logged-in
    // console.
    m_context.consoles.Report(packet);
}
