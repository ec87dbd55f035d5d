/*
 * Keeps a locked map from keys to counted dispatch references. SetDispatch and ReplaceDispatch
 * part ways on a taken key: the first refuses, the second swaps and hands the old reference to the
 * caller. GetDispatch copies a reference, so what a CHolder borrows keeps its session counted even
 * after the entry is removed. Entries must be removed while their sessions still exist, because
 * the destructor only forgets them.
 */
#include "ZirServerLibrary/Network/Dispatch/MultiDispatch.h"

#include <utility>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Session/Session.h"

CMultiDispatch::~CMultiDispatch()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& entry : m_dispatches)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Dispatch is not removed until destroy",
                static_cast<void*>(entry.second.get()));
        // Not given back: by now the session may be gone with its engine.
        (void)entry.second.Detach();
    }
    // Detach has emptied each reference, so destroying the entries touches no session.
    m_dispatches.clear();
}

bool CMultiDispatch::SetDispatch(std::uint32_t key, CPacketDispatch* dispatch)
{
    if (!dispatch)
    {
        ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/Setting null dispatch", static_cast<void*>(this));
        return false;
    }

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_dispatches.find(key);
    if (found != m_dispatches.end())
    {
        ZIR_LOG(DefaultLog, LOG_DET, "DP:0x%p/Already dispatch exist. cannot set dispatch",
                static_cast<void*>(found->second.get()));
        return false;
    }

    // Built only after both checks, so a refused call leaves the session's count alone.
    m_dispatches.emplace(key, CDispatchRef(dispatch));
    ZIR_LOG(DefaultLog, LOG_DET, "Setting new dispatch(Key:%u/DP:0x%p)", key, static_cast<void*>(dispatch));
    return true;
}

CDispatchRef CMultiDispatch::ReplaceDispatch(std::uint32_t key, CPacketDispatch* dispatch)
{
    if (!dispatch)
        return CDispatchRef();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // operator[] inserts an empty reference for a new key, so one exchange serves both cases: with
    // key 7 free, previous is empty; with A stored under 7, previous is A.
    CDispatchRef previous = std::exchange(m_dispatches[key], CDispatchRef(dispatch));
    if (previous)
        ZIR_LOG(DefaultLog, LOG_DET, "Replacing dispatch(Key:%u/DP:0x%p -> DP:0x%p)", key,
                static_cast<void*>(previous.get()), static_cast<void*>(dispatch));
    else
        ZIR_LOG(DefaultLog, LOG_DET, "Setting new dispatch(Key:%u/DP:0x%p)", key, static_cast<void*>(dispatch));
    return previous;
}

void CMultiDispatch::RemoveDispatch(std::uint32_t key)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    InternalRemoveDispatch(key);
}

void CMultiDispatch::InternalRemoveDispatch(std::uint32_t key)
{
    auto found = m_dispatches.find(key);
    if (found == m_dispatches.end())
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Reset dispatch failed. Invalid dispatch key(%u)", key);
        return;
    }

    // Logged before the erase, which invalidates the iterator.
    ZIR_LOG(DefaultLog, LOG_DET, "Reset dispatch(Key:%u/DP:0x%p)", key, static_cast<void*>(found->second.get()));
    m_dispatches.erase(found);   // with it the reference on the session
}

CDispatchRef CMultiDispatch::GetDispatch(std::uint32_t key)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_dispatches.find(key);
    if (found == m_dispatches.end())
        return CDispatchRef();
    // Copied before the guard unlocks, so a concurrent RemoveDispatch cannot drop the stored
    // reference between lookup and copy.
    return found->second;
}

std::size_t CMultiDispatch::GetCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_dispatches.size();
}

CMultiDispatch::CHolder::CHolder(CMultiDispatch& storage, std::uint32_t key)
    : m_key(key), m_dispatch(storage.GetDispatch(key))
{
}
