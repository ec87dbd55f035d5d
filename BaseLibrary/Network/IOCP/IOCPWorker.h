#pragma once
// One worker thread of the engine: runs the completions of its shard of the port until it
// consumes a stop packet. Created and owned by the engine's CThreadMgr; the port must outlive it.

#include "BaseLibrary/Thread/Thread.h"

class CCompletionHandler;

class CIOCPWorker : public CThread
{
public:
    CIOCPWorker(CCompletionHandler& handler, unsigned shard) : m_handler(handler), m_shard(shard) {}
    ~CIOCPWorker() override = default;

    unsigned Run() override;
    // Posts one stop packet to this worker's shard. Any thread.
    void Stop() override;

private:
    CCompletionHandler& m_handler;
    const unsigned m_shard;
};
