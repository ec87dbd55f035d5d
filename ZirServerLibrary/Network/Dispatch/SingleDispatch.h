#pragma once
// Storage for the one dispatch of a connection of which a program has only one (castellan:
// the StatServer connection). While stored, the dispatch's session holds a reference, so it is
// not eliminated before its dispatch removes itself. Other code borrows the dispatch through
// CSingleDispatch::CHolder, which gives the borrowed reference back when it goes away.
// Any thread may call every method. Lock order: this storage -> session.

#include <mutex>

#include "BaseLibrary/Network/Dispatch/DispatchRef.h"

class CPacketDispatch;

class CSingleDispatch
{
public:
    CSingleDispatch() = default;
    // Logs and removes a dispatch that was never removed.
    ~CSingleDispatch();
    CSingleDispatch(const CSingleDispatch&) = delete;
    CSingleDispatch& operator=(const CSingleDispatch&) = delete;

    // Stores `dispatch` and takes a reference on its session. A dispatch stored already is
    // replaced: its session is closed and its reference given back. Null is ignored.
    void SetDispatch(CPacketDispatch* dispatch);

    // Clears the storage if `dispatch` is the stored one (giving its reference back);
    // otherwise logs the mismatch and keeps what is stored.
    void RemoveDispatch(CPacketDispatch* dispatch);

    // The stored dispatch with a new reference on its session, or an empty holder.
    [[nodiscard]] CDispatchRef GetDispatch();

    // Borrows the stored dispatch for the holder's lifetime. Use as a local object.
    class CHolder
    {
    public:
        explicit CHolder(CSingleDispatch& storage);
        CHolder(const CHolder&) = delete;
        CHolder& operator=(const CHolder&) = delete;

        // The borrowed dispatch, or null when the storage was empty.
        CPacketDispatch* GetDispatch() const { return m_dispatch.get(); }
        explicit operator bool() const { return static_cast<bool>(m_dispatch); }

    private:
        const CDispatchRef m_dispatch;
    };

private:
    void InternalRemoveDispatch(CPacketDispatch* dispatch); // m_lock held

    // Guards m_dispatch. Held while the stored session's reference count changes.
    std::recursive_mutex m_lock;
    CDispatchRef m_dispatch;
};
