#pragma once
// Makes the packet dispatch of each new session of one policy. CPoolDispatchFactory<T> serves
// dispatches of class T (constructible from CSession&) from a pool that only grows;
// CPoolDispatchFactory<T, A...> makes them from CSession& and the objects given to the factory
// (a server's context: they must outlive every dispatch made). Called by the session manager
// while it constructs or destroys a session; any thread.

#include <mutex>
#include <new>
#include <tuple>

#include <boost/pool/pool.hpp>

class CSession;
class CPacketDispatch;

class CDispatchFactory
{
public:
    CDispatchFactory() = default;
    virtual ~CDispatchFactory() = default;
    CDispatchFactory(const CDispatchFactory&) = delete;
    CDispatchFactory& operator=(const CDispatchFactory&) = delete;

    // A dispatch for `session`, or null when the pool cannot grow.
    [[nodiscard]] virtual CPacketDispatch* CreateDispatch(CSession& session) = 0;
    // Destroys a dispatch this factory made; null is ignored.
    virtual void DeleteDispatch(CPacketDispatch* dispatch) = 0;
};

template <class TDispatch, class... TArgs>
class CPoolDispatchFactory : public CDispatchFactory
{
public:
    static constexpr unsigned FirstBlockElements = 32;

    explicit CPoolDispatchFactory(TArgs&... args) : m_args(args...), m_pool(sizeof(TDispatch), FirstBlockElements) {}

    CPacketDispatch* CreateDispatch(CSession& session) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        void* memory = m_pool.malloc();
        if (memory == nullptr)
            return nullptr;
        return std::apply([&](TArgs&... args) { return new (memory) TDispatch(session, args...); }, m_args);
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
    const std::tuple<TArgs&...> m_args;
    std::mutex m_lock;   // guards m_pool (the owner usually serialises calls already)
    boost::pool<> m_pool;
};
