#pragma once
// The dispatch factory of castellan's three session policies: dispatches of class TDispatch
// (constructible from CSession& and CCastellanContext&) from a pool that only grows, each given
// the context the factory was made with. Called by the session manager; any thread.

#include <mutex>
#include <new>

#include <boost/pool/pool.hpp>

#include "BaseLibrary/Network/Session/DispatchFactory.h"

class CCastellanContext;

template <class TDispatch>
class CCastellanDispatchFactory : public CDispatchFactory
{
public:
    static constexpr unsigned FirstBlockElements = 32;

    // The context must outlive every dispatch made here.
    explicit CCastellanDispatchFactory(CCastellanContext& context)
        : m_context(context), m_pool(sizeof(TDispatch), FirstBlockElements)
    {
    }

    CPacketDispatch* CreateDispatch(CSession& session) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        void* memory = m_pool.malloc();
        if (memory == nullptr)
            return nullptr;
        return new (memory) TDispatch(session, m_context);
    }

    void DeleteDispatch(CPacketDispatch* dispatch) override
    {
        if (dispatch == nullptr)
            return;
        TDispatch* object = static_cast<TDispatch*>(dispatch);
        object->~TDispatch();
        std::lock_guard<std::mutex> guard(m_lock);
        m_pool.free(object);
    }

private:
    CCastellanContext& m_context;
    std::mutex m_lock;   // guards m_pool
    boost::pool<> m_pool;
};

#include "BaseLibrary/Network/Session/SessionPolicy.h"

// A complete session policy whose dispatches are TDispatch on `context`; null when memory ran
// out.
template <class TDispatch>
[[nodiscard]] CSessionPolicy* CreateCastellanPolicy(CCastellanContext& context)
{
    return CSessionPolicy::Create(new (std::nothrow) CCastellanDispatchFactory<TDispatch>(context));
}
