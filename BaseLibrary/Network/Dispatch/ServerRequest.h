#pragma once
// Process-wide table of requests that one connection made on behalf of another and that wait
// for an answer. Each entry holds a session reference on the requesting dispatch and on the
// target dispatch (if any), so neither session is eliminated while the request is open.
// Created on first use, destroyed at process exit. Every method may be called from any thread.
//
// Lock order: request table -> session (the table's lock is held while session reference
// counts change); log locks are leaves.

#include <cstdint>
#include <mutex>

#include "BaseLibrary/Network/Buffer/PoolAllocator.h"
#include "BaseLibrary/Network/Dispatch/DispatchRef.h"

class CPacketDispatch;

class CServerRequest
{
public:
    // Called with the requesting dispatch when an entry is dropped (time-out or shutdown),
    // while the table's lock is held: it must not call back into the table.
    using DropFunc = void (*)(CPacketDispatch* requester);

    // The one table of the process.
    static CServerRequest& GetInstance();

    // Gives the requesting dispatch of an answered request to its caller together with the
    // session reference the entry held; the reference goes back when the answer is destroyed.
    class CAnswer
    {
    public:
        CAnswer() = default;
        CAnswer(CAnswer&& other) noexcept = default;
        CAnswer& operator=(CAnswer&& other) noexcept = default;
        CAnswer(const CAnswer&) = delete;
        CAnswer& operator=(const CAnswer&) = delete;

        // The requesting dispatch, or null when no open request had the number.
        CPacketDispatch* GetDispatch() const { return m_requester.get(); }
        explicit operator bool() const { return static_cast<bool>(m_requester); }

    private:
        friend class CServerRequest;
        explicit CAnswer(CDispatchRef&& requester) : m_requester(std::move(requester)) {}

        CDispatchRef m_requester;
    };

    CServerRequest(const CServerRequest&) = delete;
    CServerRequest& operator=(const CServerRequest&) = delete;

    // Enters a request from `requester` sent to `target` (may be null) that is dropped after
    // `timeoutSec` sweeps unless answered first. Takes a reference on each dispatch's session.
    // Returns the request number (never 0), or 0 when refused: no requester, or the table is
    // shutting down.
    [[nodiscard]] std::uint32_t AddRequest(CPacketDispatch* requester, CPacketDispatch* target,
                                           std::uint32_t timeoutSec, DropFunc onDrop);

    // Answers request `number`: removes the entry without calling its drop function, gives the
    // target's reference back and hands the requester (with its reference) to the caller.
    // An empty answer when no such request is open (answered already, or timed out).
    [[nodiscard]] CAnswer AnswerRequest(std::uint32_t number);

    // The once-a-second sweep: counts every entry down and drops those whose time ran out,
    // logging "Request Removed(By Timeout)" for each.
    void RemoveTimeoutRequest();

    // Refuses every later AddRequest. Never undone.
    void SetShutdown();
    bool IsShutdown() const;

    // Drops every entry without a message.
    void RemoveAll();

    // Number of open requests.
    std::size_t GetCount() const;

private:
    CServerRequest() = default;
    ~CServerRequest();

    struct Entry
    {
        CDispatchRef requester;
        CDispatchRef target;   // may be empty
        std::uint32_t remainSec;
        DropFunc onDrop;
    };

    // Calls the entry's drop function; its references go with it.
    static void Drop(Entry entry);

    using EntryMap = ZirPooledMap<std::uint32_t, Entry>;

    // Guards every field below.
    mutable std::recursive_mutex m_lock;
    EntryMap m_requests;
    std::uint32_t m_lastNumber = 0;
    bool m_shutdown = false;
};
