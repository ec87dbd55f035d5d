#pragma once
// A thread that drives the server at a fixed pulse: each tick it runs the waiting console
// commands, lets the network engine process every session, calls the derived class's
// InternalRun, sweeps the request table once a second and sends the process report every five
// seconds. Started and owned by the framework (CServerWindowFramework::AddProcessThread).
// Stop: any thread; the rest runs on the thread itself.

#include "BaseLibrary/Thread/Thread.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>

class CPulse;
class CServerWindowFramework;
class CFrameworkRunState;

// True on a framework's process thread (inside its pulse loop). For the checks of code that only
// a process thread may run: ZIR_CHECK_PROCESS_THREAD() stops a debug build that breaks the rule
// and costs nothing in a release build.
bool IsOnProcessThread();
#ifdef NDEBUG
#define ZIR_CHECK_PROCESS_THREAD() ((void)0)
#else
#define ZIR_CHECK_PROCESS_THREAD() assert(IsOnProcessThread() && "process thread only")
#endif

class CProcessThread : public CThread
{
public:
    // framework must exist while the thread is constructed; the thread keeps the framework's run
    // state alive by itself, so a thread that outlives the framework's shutdown stops touching
    // the framework's parts instead of using freed ones.
    CProcessThread(CServerWindowFramework& framework, std::int32_t ticksPerPulse);
    ~CProcessThread() override;

    // The pulse loop; -1 when the framework is not running. Returns once Stop() was called or the
    // framework has shut down.
    unsigned Run() override;
    // Asks the loop to end after the current round. Any thread.
    void Stop() override;

    bool IsStopping() const { return m_stop.load() != 0; }
    std::int32_t GetTicksPerPulse() const { return m_ticksPerPulse; }

protected:
    // Once per pulse, after the commands and the sessions. The framework's parts are safe to use.
    virtual void InternalRun(CPulse& pulse) = 0;
    // Once after the loop. When the framework has shut down meanwhile (see IsFrameworkRunning),
    // its parts are gone and must not be used.
    virtual void InternalEnd(CPulse& pulse) = 0;

    CServerWindowFramework& GetFramework() { return m_framework; }
    bool IsFrameworkRunning() const;

private:
    std::atomic<std::uint32_t> m_stop{0};
    const std::int32_t m_ticksPerPulse;
    CServerWindowFramework& m_framework;
    const std::shared_ptr<CFrameworkRunState> m_runState;
};
