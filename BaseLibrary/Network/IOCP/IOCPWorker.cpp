#include "BaseLibrary/Network/IOCP/IOCPWorker.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Asio/Asio.h"
#include "BaseLibrary/Network/IOCP/CompletionHandler.h"

unsigned CIOCPWorker::Run()
{
    for (;;)
    {
        bool stopPacket = false;
        bool ran = false;
        try
        {
            ran = m_handler.RunBatch(m_shard, stopPacket);
        }
        catch (const std::exception& e)
        {
            // Completion code does not throw; a library error must not end the worker silently.
            ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Completion failed : %s", static_cast<void*>(this), e.what());
            continue;
        }
        if (stopPacket)
            return 0;
        // Nothing ran although the wait is unlimited: the port itself has stopped. Waiting again
        // would spin, so the worker ends.
        if (!ran && m_handler.IsStopped(m_shard))
            return 0;
    }
}

void CIOCPWorker::Stop()
{
    m_handler.PostStop(m_shard);
}
