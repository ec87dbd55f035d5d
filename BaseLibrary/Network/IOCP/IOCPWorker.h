#pragma once
// One worker thread of the engine: runs completions of its port until it consumes a stop
// packet. Created and owned by the engine's CThreadMgr; the port must outlive it.

#include "BaseLibrary/Thread/Thread.h"

class CCompletionHandler;

class CIOCPWorker : public CThread
{
public:
    explicit CIOCPWorker(CCompletionHandler& handler) : m_handler(handler) {}
    ~CIOCPWorker() override = default;

    unsigned Run() override;
    // Posts one stop packet (whichever worker takes it ends). Any thread.
    void Stop() override;

private:
    CCompletionHandler& m_handler;
};
