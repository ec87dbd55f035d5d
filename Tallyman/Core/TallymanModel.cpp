/*
 * Composes ServerIDs from chosen keys and keeps the bind file in line with the run infos.
 * LoadAndPrune drops stale bindings in memory and remembers them; a later Match changes one
 * binding, saves, and reports the remembered ones to the audit trail once a save has worked. Audit
 * records are thus queued after the change they describe, and Match flushes them at its end.
 */
#include "Tallyman/Core/TallymanModel.h"

#include <cstdio>
#include <cstring>

#include "BaseLibrary/Network/Session/INETAddr.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/Setup/BindServerID.h"

namespace Tallyman
{
std::uint32_t Compose(int type, int group, int zone, int channel)
{
    // The mask turns -1, a box without a selection, into 0xFF.
    std::uint32_t typeByte = static_cast<std::uint32_t>(type) & 0xFFu;
    std::uint32_t groupByte = static_cast<std::uint32_t>(group) & 0xFFu;
    std::uint32_t zoneByte = static_cast<std::uint32_t>(zone) & 0xFFu;
    std::uint32_t channelByte = static_cast<std::uint32_t>(channel) & 0xFFu;
    if (typeByte != 2)
        zoneByte = 0;
    if (typeByte == 0)
        groupByte = 0;
    if (typeByte == 4)
        groupByte = channelByte = 0;
    // From the low byte up: type, group, channel, zone. Type 2, group 1, zone 3, channel 0 gives
    // 0x03000102; type 4 gives 0x00000004 whatever else is chosen.
    return typeByte | groupByte << 8 | channelByte << 16 | zoneByte << 24;
}

Enabled EnabledFor(std::uint32_t serverID)
{
    switch (serverID & 0xFFu)
    {
    case 0:
        return {false, false, true};
    case 1:
    case 3:
        return {true, false, false};
    case 2:
        return {true, true, true};
    case 7:
        return {true, false, true};
    default:
        // Type 4 and unknown types offer no box.
        return {};
    }
}

std::string ServerIDText(std::uint32_t serverID)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", serverID);
    return text;
}
} // namespace Tallyman

std::vector<std::uint32_t> CTallymanModel::LoadAndPrune()
{
    (void)m_binds.Load();  // a missing or short file leaves what could be read
    m_pruned.clear();      // the file read again holds them again, and they are dropped again below
    std::vector<std::uint32_t> gone;
    // The RunIDs are collected first and unbound afterwards, so that the bindings do not change
    // while the loop walks them.
    for (const auto& [runID, serverID] : m_binds.GetBindings())
    {
        ServerManage::RunInfo info{};
        if (!m_runInfos.GetRunInfo(runID, info))
            gone.push_back(runID);
    }
    for (std::uint32_t runID : gone)
    {
        std::uint32_t serverID = 0;
        // The ServerID has to be read before Unbind removes it, as the audit record will name it.
        if (m_binds.GetServerID(runID, serverID))
            m_pruned.emplace_back(runID, serverID);
        (void)m_binds.Unbind(runID);
    }
    return gone;
}

std::vector<CTallymanModel::Row> CTallymanModel::Rows() const
{
    std::vector<Row> rows;
    for (const auto& [runID, info] : m_runInfos.GetRunInfoMap())
    {
        Row row;
        row.runID = runID;
        std::uint32_t serverID = 0;
        row.serverID = m_binds.GetServerID(runID, serverID) ? Tallyman::ServerIDText(serverID) : Tallyman::NotMatched;
        char ip[CINETAddr::TextSize] = {};
        CINETAddr::ToDotted(info.dwServerIP, ip);
        row.ip = ip;
        // The bound keeps the read inside the array even if the field has no terminator.
        row.name.assign(info.szServerName, ::strnlen(info.szServerName, sizeof(info.szServerName) - 1));
        row.path.assign(info.szPath, ::strnlen(info.szPath, sizeof(info.szPath) - 1));
        row.option.assign(info.szOption, ::strnlen(info.szOption, sizeof(info.szOption) - 1));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Works in two saved steps: the old binding goes first, then the new one is tried. If the new one
// is refused, the run info therefore stays unbound, in memory and, if the first save worked, in
// the file.
CTallymanModel::MatchResult CTallymanModel::Match(std::uint32_t runID, bool wasBound, std::uint32_t serverID)
{
    using Tallyman::ServerIDText;
    bool saved = true;
    std::uint32_t earlier = 0;
    if (wasBound)
    {
        // Looked up before Unbind, which loses it; without an earlier binding no unbind is
        // recorded.
        const bool had = m_binds.GetServerID(runID, earlier);
        (void)m_binds.Unbind(runID);
        saved = m_binds.Save();
        // Any save writes the whole set of bindings, so the pruned ones leave the file with it.
        // The call after the second save then finds the list empty, unless the first save failed.
        if (saved)
            AuditPruned();
        if (had)
            Audit(runID, "bind-file unbind ServerID " + ServerIDText(earlier) + (saved ? "" : " (not saved)"), saved);
    }
    MatchResult result = MatchResult::Bound;
    const std::string bind = "bind-file bind ServerID " + ServerIDText(serverID);
    if (!m_binds.Bind(runID, serverID))
    {
        result = MatchResult::BindingError;
        // Nothing was changed by this step, so there is no save, but the refusal is recorded as
        // not done.
        Audit(runID, bind + " (refused: another run info has it)", false);
    }
    else
    {
        const bool written = m_binds.Save();
        if (written)
            AuditPruned();
        Audit(runID, bind + (written ? "" : " (not saved)"), written);
        result = written && saved ? MatchResult::Bound : MatchResult::SaveFailed;
    }
    // Set anew by each match, and false when there is no trail.
    m_auditFailed = m_trail && !m_trail->Flush();
    return result;
}

void CTallymanModel::AuditAs(CAuditTrail* trail, std::string operatorID)
{
    m_trail = trail;
    m_auditOperator = std::move(operatorID);
}

void CTallymanModel::Audit(std::uint32_t runID, const std::string& detail, bool done)
{
    if (!m_trail)
        return;
    AuditRecord entry;
    entry.operatorID = m_auditOperator;
    entry.kind = AuditKinds::Config;
    entry.runID = runID;
    // 0 stands for done, 1 for refused or not saved.
    entry.answer = done ? 0 : 1;
    entry.detail = detail;
    m_trail->Record(std::move(entry));
}

void CTallymanModel::AuditPruned()
{
    for (const auto& [runID, serverID] : m_pruned)
        Audit(runID, "bind-file unbind ServerID " + Tallyman::ServerIDText(serverID) + " (its run info is gone)", true);
    // Cleared so that a later save does not record the same bindings again; this happens without a
    // trail too.
    m_pruned.clear();
}
