#include "ZirServerLibrary/Network/Dispatch/MultiDispatch.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/Session/Session.h"

CMultiDispatch::~CMultiDispatch()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& entry : m_dispatches)
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Dispatch is not removed until destroy", static_cast<void*>(entry.second));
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
        ZIR_LOG(DefaultLog, LOG_DET, "DP:0x%p/Already dispatch exist. cannot set dispatch", static_cast<void*>(found->second));
        return false;
    }

    m_dispatches.emplace(key, dispatch);
    dispatch->GetSession().AddRef();
    ZIR_LOG(DefaultLog, LOG_DET, "Setting new dispatch(Key:%u/DP:0x%p)", key, static_cast<void*>(dispatch));
    return true;
}

CPacketDispatch* CMultiDispatch::ReplaceDispatch(std::uint32_t key, CPacketDispatch* dispatch)
{
    if (!dispatch)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    dispatch->GetSession().AddRef();
    CPacketDispatch* previous = nullptr;
    auto [entry, added] = m_dispatches.emplace(key, dispatch);
    if (!added)
    {
        previous = entry->second;
        entry->second = dispatch;
        ZIR_LOG(DefaultLog, LOG_DET, "Replacing dispatch(Key:%u/DP:0x%p -> DP:0x%p)", key, static_cast<void*>(previous),
                static_cast<void*>(dispatch));
    }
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

    CPacketDispatch* dispatch = found->second;
    ZIR_LOG(DefaultLog, LOG_DET, "Reset dispatch(Key:%u/DP:0x%p)", key, static_cast<void*>(dispatch));
    m_dispatches.erase(found);
    dispatch->GetSession().Release();
}

CPacketDispatch* CMultiDispatch::GetDispatch(std::uint32_t key)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_dispatches.find(key);
    if (found == m_dispatches.end())
        return nullptr;
    found->second->GetSession().AddRef();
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

CMultiDispatch::CHolder::~CHolder()
{
    if (m_dispatch)
        m_dispatch->GetSession().Release();
}
