#include "ManageLibrary/ServerManage/BailiffManager.h"

#include <cstdlib>
#include <cstring>

#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/ManagePacketSend.h"

namespace
{
// Decimal text of a 32-bit value, signed or not ("-1062731775" and "3232235521" give the same
// pattern); NULL gives 0.
std::uint32_t ParseU32(const char* text)
{
    return text ? static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10)) : 0u;
}

// Copies at most size - 1 characters and terminates; NULL becomes the missing-row text.
void CopyText(char* out, std::size_t size, const char* text)
{
    std::strncpy(out, text ? text : CBailiffManager::MissingText, size - 1);
    out[size - 1] = '\0';
}
} // namespace

CBailiffManager& CBailiffManager::GetInstance()
{
    static CBailiffManager instance(CCastellanDB::GetInstance());
    return instance;
}

CBailiffManager::CBailiffManager(CCastellanDB& db, CServerLog* log) : m_db(db), m_log(log)
{
    (void)ReloadRunInfo(); // a failure is logged; the table stays partial or empty
}

CServerLog& CBailiffManager::Log() const { return m_log ? *m_log : DefaultLog; }

bool CBailiffManager::ReloadRunInfo()
{
    m_runInfos.clear();
    CSQLite& sqlite = m_db.GetSQLite();
    if (sqlite.ExecuteQuery(RunInfoQuery, &CBailiffManager::ReloadRunInfoCallback, this))
        return true;
    const char* error = sqlite.GetLastError();
    if (error && *error)
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::ReloadRunInfo",
                   "Query failed : refresh runinfo failed : %s(Query:%s)", error, RunInfoQuery);
    return false;
}

int CBailiffManager::ReloadRunInfoCallback(void* context, int columns, char** values, char** /*names*/)
{
    auto* self = static_cast<CBailiffManager*>(context);
    if (columns != 7 || !values)
        return 0;
    ServerManage::RunInfo record;
    std::memset(&record, 0, sizeof(record));
    record.dwRunID = ParseU32(values[0]);
    record.dwServerIP = ParseU32(values[1]);
    record.dwPathID = ParseU32(values[2]);
    record.dwOptionID = ParseU32(values[3]);
    CopyText(record.szServerName, sizeof(record.szServerName), values[4]);
    CopyText(record.szPath, sizeof(record.szPath), values[5]);
    CopyText(record.szOption, sizeof(record.szOption), values[6]);
    if (!self->m_runInfos.emplace(record.dwRunID, record).second)
        ZIR_LOG_AS(self->Log(), LOG_ERR, "ReloadRunInfoCallback", "Reload failed");
    return 0;
}

bool CBailiffManager::GetRunInfo(std::uint32_t runID, ServerManage::RunInfo& out) const
{
    auto found = m_runInfos.find(runID);
    if (found == m_runInfos.end())
        return false;
    out = found->second;
    return true;
}

void CBailiffManager::GetRunInfoByIP(std::uint32_t address, RunInfoMap& out) const
{
    for (const auto& [runID, record] : m_runInfos)
        if (record.dwServerIP == address)
            out.emplace(runID, record);
}

bool CBailiffManager::SendRunInfo(CSession& session, const RunInfoMap& runInfos) const
{
    using namespace ServerManage;
    if (runInfos.empty())
        return true;
    if (!SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0, 0, RUN_INFO_START, nullptr, ERROR_NONE))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo", "SS:0x%p/UpdateRunList : SendRunInfoStart packet failed",
                static_cast<void*>(&session));
        return false;
    }

    RunInfo batch[RUN_INFO_PER_PACKET];
    std::size_t collected = 0;
    auto sendBatch = [&]() {
        const bool sent = SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0,
                                           static_cast<std::uint16_t>(collected * sizeof(RunInfo)),
                                           RUN_INFO_RECORDS, batch, ERROR_NONE);
        if (!sent)
            ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo",
                       "SS:0x%p/UpdateRunList : SendRunInfoNow packet failed", static_cast<void*>(&session));
        collected = 0;
        return sent;
    };
    for (const auto& entry : runInfos)
    {
        batch[collected++] = entry.second;
        if (collected == RUN_INFO_PER_PACKET && !sendBatch())
            return false;
    }
    if (collected != 0 && !sendBatch())
        return false;

    if (!SendManagePacket(session, CMD_RUN_INFO, 0, 0, 0, 0, 0, RUN_INFO_FINISH, nullptr, ERROR_NONE))
    {
        ZIR_LOG_AS(Log(), LOG_ERR, "CBailiffManager::SendRunInfo", "SS:0x%p/UpdateRunList : SendRunInfoFinish packet failed",
                static_cast<void*>(&session));
        return false;
    }
    return true;
}
