#include "BaseLibrary/Network/IOCP/CompletionHandler.h"

#include <chrono>

#include "BaseLibrary/Network/Asio/Asio.h"
#include "BaseLibrary/Network/IOCP/Socket.h"

namespace
{
// Set by the stop packet on the worker that runs it.
thread_local bool t_stopPacket = false;
} // namespace

struct CCompletionHandler::Impl
{
    boost::asio::io_context context{};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard{context.get_executor()};
};

CCompletionHandler::CCompletionHandler() = default;

CCompletionHandler::~CCompletionHandler() = default;

bool CCompletionHandler::Initialize(unsigned concurrency, std::uint32_t waitTimeMs)
{
    if (m_impl)
        return false;
    m_impl = std::make_unique<Impl>();
    m_concurrency = concurrency;
    m_waitTimeMs = waitTimeMs;
    return true;
}

bool CCompletionHandler::IsInitialized() const
{
    return m_impl != nullptr;
}

bool CCompletionHandler::AttachToHandler(const CSocket& socket, std::uintptr_t key) const
{
    if (!m_impl || key == 0)
        return false;
    CSocket& mutableSocket = const_cast<CSocket&>(socket);
    return &mutableSocket.Get().get_executor().context() == &m_impl->context;
}

bool CCompletionHandler::RunOne(bool& stopPacket)
{
    stopPacket = false;
    std::size_t ran = 0;
    if (m_waitTimeMs == Infinite)
        ran = m_impl->context.run_one();
    else
        ran = m_impl->context.run_one_for(std::chrono::milliseconds(m_waitTimeMs));
    if (t_stopPacket)
    {
        t_stopPacket = false;
        stopPacket = true;
    }
    return ran != 0;
}

void CCompletionHandler::PostStop()
{
    boost::asio::post(m_impl->context, [] { t_stopPacket = true; });
}

std::size_t CCompletionHandler::Drain()
{
    if (!m_impl)
        return 0;
    boost::asio::io_context& context = m_impl->context;
    context.restart();
    std::size_t total = 0;
    // A closed socket's operations become ready at once; what they run may start more (which
    // fail at once on closed sockets), so poll until a few rounds in a row find nothing.
    for (int idle = 0, round = 0; idle < 3 && round < 10000; ++round)
    {
        const std::size_t ran = context.poll();
        total += ran;
        idle = ran == 0 ? idle + 1 : 0;
    }
    return total;
}

boost::asio::io_context& CCompletionHandler::GetContext()
{
    return m_impl->context;
}
