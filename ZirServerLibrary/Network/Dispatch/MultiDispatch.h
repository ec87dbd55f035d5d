#pragma once
// Storage of dispatches by a 32-bit key, at most one per key (castellan: the connected agents,
// keyed by machine address). While stored, a dispatch's session holds a reference, so it is not
// eliminated before its dispatch removes itself. Other code borrows a dispatch through
// CMultiDispatch::CHolder, which gives the borrowed reference back when it goes away.
// Any thread may call every method. Lock order: this storage -> session.

#include <cstdint>
#include <mutex>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "BaseLibrary/Network/Dispatch/DispatchRef.h"

class CPacketDispatch;

class CMultiDispatch
{
public:
    CMultiDispatch() = default;
    // Logs every dispatch still stored and forgets it. The references those entries hold are
    // not given back here: by then the sessions may be gone with their engine.
    ~CMultiDispatch();
    CMultiDispatch(const CMultiDispatch&) = delete;
    CMultiDispatch& operator=(const CMultiDispatch&) = delete;

    // Stores `dispatch` under `key` and takes a reference on its session. False for a null
    // dispatch or a key that is taken already (the stored one stays; no reference is taken).
    [[nodiscard]] bool SetDispatch(std::uint32_t key, CPacketDispatch* dispatch);

    // Stores `dispatch` under `key` whether or not the key is taken, and takes a reference on its
    // session. Returns the dispatch stored before (empty when none) with the reference the
    // storage held on its session, given back when the caller's holder goes. Empty and nothing
    // changed for a null dispatch.
    [[nodiscard]] CDispatchRef ReplaceDispatch(std::uint32_t key, CPacketDispatch* dispatch);

    // Removes the entry of `key` and gives its reference back; logs an unknown key.
    void RemoveDispatch(std::uint32_t key);

    // The dispatch of `key` with a new reference on its session, or an empty holder.
    [[nodiscard]] CDispatchRef GetDispatch(std::uint32_t key);

    // Calls fn(CPacketDispatch*) for every stored dispatch in ascending key order, under the
    // storage's lock. fn must not call back into this storage.
    template <class Fn>
    void Process(Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (auto& entry : m_dispatches)
            fn(entry.second.get());
    }

    std::size_t GetCount();

    // Borrows the dispatch of a key for the holder's lifetime. Use as a local object.
    class CHolder
    {
    public:
        CHolder(CMultiDispatch& storage, std::uint32_t key);
        CHolder(const CHolder&) = delete;
        CHolder& operator=(const CHolder&) = delete;

        // The borrowed dispatch, or null when nothing was stored under the key.
        CPacketDispatch* GetDispatch() const { return m_dispatch.get(); }
        std::uint32_t GetKey() const { return m_key; }
        explicit operator bool() const { return static_cast<bool>(m_dispatch); }

    private:
        std::uint32_t m_key;
        const CDispatchRef m_dispatch;
    };

private:
    void InternalRemoveDispatch(std::uint32_t key); // m_lock held

    using DispatchMap = ZirPooledMap<std::uint32_t, CDispatchRef>;

    // Guards m_dispatches. Held while a stored session's reference count changes.
    std::recursive_mutex m_lock;
    DispatchMap m_dispatches;
};
