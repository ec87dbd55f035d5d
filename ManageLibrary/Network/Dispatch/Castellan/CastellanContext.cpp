/*
 * Stores the parts handed in and gives access to the audit trail and the run-info table, making
 * that table on first use if none was given.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"

CCastellanContext::CCastellanContext(const Parts& parts, const CCastellanSettings& settings)
    : db(parts.db), users(parts.users), packets(parts.packets), settings(settings), m_runInfos(parts.runInfos)
{
}

// Defined here because deleting m_ownRunInfos needs the complete CBailiffManager, which the header
// only declares.
CCastellanContext::~CCastellanContext() = default;

CAuditTrail& CCastellanContext::Trail() { return db.GetAuditTrail(); }

CBailiffManager& CCastellanContext::RunInfos()
{
    if (!m_runInfos)
    {
        m_ownRunInfos = std::make_unique<CBailiffManager>(db);
        m_runInfos = m_ownRunInfos.get();
    }
    return *m_runInfos;
}
