#include "ManageLibrary/Network/Dispatch/Castellan/KnownAgentAddresses.h"

#include <cstdlib>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Db/SQLite.h"

namespace
{
// Both columns hold the signed decimal value of the 32-bit address; no outside text is involved.
constexpr const char* KnownAddressQuery = "SELECT IP FROM TblServerInfo UNION SELECT ServerIP FROM TblRunInfo";

int CollectAddress(void* context, int columns, char** values, char**)
{
    if (columns >= 1 && values[0])
    {
        // Same reading as the run-info loader: a negative text gives the same 32-bit pattern.
        const long long value = std::strtoll(values[0], nullptr, 10);
        static_cast<std::set<std::uint32_t>*>(context)->insert(static_cast<std::uint32_t>(value));
    }
    return 0;
}
} // namespace

bool CKnownAgentAddresses::Load(CSQLite& db)
{
    std::set<std::uint32_t> addresses;
    if (!db.ExecuteQuery(KnownAddressQuery, &CollectAddress, &addresses))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Known agent addresses not loaded : %s", db.GetLastError());
        return false;
    }
    Replace(std::move(addresses));
    return true;
}

void CKnownAgentAddresses::Replace(std::set<std::uint32_t> addresses)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_addresses.swap(addresses);
}

bool CKnownAgentAddresses::Contains(std::uint32_t address) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_addresses.count(address) != 0;
}

std::size_t CKnownAgentAddresses::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_addresses.size();
}

bool CAgentAddressValidator::operator()(const CINETAddr&, const CINETAddr& remoteAddr)
{
    if (m_known.Contains(remoteAddr.GetAddr()))
        return true;
    char text[CINETAddr::TextSize];
    CINETAddr::ToDotted(remoteAddr.GetAddr(), text);
    // Through the fold: an outsider that connects in a loop costs the log a few lines a minute.
    ZIR_LOG_PEER_AS(DefaultLog, remoteAddr.GetAddr(), text, LOG_ERR, "CAgentAddressValidator::operator()",
                    "IP:%15s/Agent connection refused : unknown machine address", text);
    return false;
}
