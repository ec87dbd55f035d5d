/*
 * Holds one counted dispatch reference under a lock. A new dispatch displaces the stored one and
 * closes its session, while removal works only for the dispatch that is stored, so a displaced one
 * that removes itself late cannot clear its successor.
 */
#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Session/Session.h"

CSingleDispatch::~CSingleDispatch()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_dispatch)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "DP:0x%p/Dispatch is not removed until destroy",
                static_cast<void*>(m_dispatch.get()));
        InternalRemoveDispatch(m_dispatch.get());
    }
}

void CSingleDispatch::SetDispatch(CPacketDispatch* dispatch)
{
    if (!dispatch)
        return;

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CPacketDispatch* previous = m_dispatch.get();
    if (previous)
    {
        ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/Already dispatch exist. close now", static_cast<void*>(this));
        // Closed before the reset, while the storage's reference still keeps the session from
        // being eliminated.
        previous->GetSession().CloseSession();
        m_dispatch.reset();
    }

    ZIR_LOG(DefaultLog, LOG_DET, "DP:0x%p/Setting new dispatch(DP:0x%p)", static_cast<void*>(previous),
            static_cast<void*>(dispatch));
    m_dispatch = CDispatchRef(dispatch);
}

void CSingleDispatch::RemoveDispatch(CPacketDispatch* dispatch)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    InternalRemoveDispatch(dispatch);
}

void CSingleDispatch::InternalRemoveDispatch(CPacketDispatch* dispatch)
{
    // The null test matters when the storage is empty: both pointers would be equal, and the call
    // would pass for a successful removal.
    if (dispatch && dispatch == m_dispatch.get())
    {
        ZIR_LOG(DefaultLog, LOG_DET, "DP:0x%p/Reset dispatch", static_cast<void*>(dispatch));
        m_dispatch.reset();
    }
    else
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Reset dispatch failed. Invalid dispatch(0x%p)",
                static_cast<void*>(m_dispatch.get()), static_cast<void*>(dispatch));
    }
}

CDispatchRef CSingleDispatch::GetDispatch()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The copy takes its own reference under the lock, before another thread can replace or remove
    // the stored one.
    return m_dispatch;
}

CSingleDispatch::CHolder::CHolder(CSingleDispatch& storage) : m_dispatch(storage.GetDispatch())
{
}
