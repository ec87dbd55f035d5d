/*
 * Runs the server's pulse loop on its own thread. Each round waits for the pulse, takes the parts
 * gate shared, confirms that the framework still runs, and then does commands, network, derived
 * work and periodic jobs in that order. Stop and a framework shutdown both end the loop, and
 * InternalEnd follows in either case.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessThread.h"

#include "BaseLibrary/Network/Dispatch/ServerRequest.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

#include <mutex>
#include <pthread.h>
#include <shared_mutex>

namespace
{
thread_local bool t_onProcessThread = false;
} // namespace

bool IsOnProcessThread()
{
    return t_onProcessThread;
}

CProcessThread::CProcessThread(CServerWindowFramework& framework, std::int32_t ticksPerPulse)
    : m_ticksPerPulse(ticksPerPulse), m_framework(framework), m_runState(framework.GetRunState())
{
}

CProcessThread::~CProcessThread() = default;

void CProcessThread::Stop()
{
    // Only sets the flag: a round in progress still finishes, and nothing here waits for the
    // thread.
    m_stop.exchange(1);
}

bool CProcessThread::IsFrameworkRunning() const
{
    return m_runState->IsRunning();
}

unsigned CProcessThread::Run()
{
    if (!m_runState->IsRunning())
        return static_cast<unsigned>(-1);

    t_onProcessThread = true;
    // Named for the operator's tools (top -H, a debugger, /proc/PID/task/*/comm).
    (void)pthread_setname_np(pthread_self(), "process thread");
    CPulse& pulse = CPulse::GetInstance();
    CServerRequest& requests = CServerRequest::GetInstance();
    pulse.SetTicksPerPulse(m_ticksPerPulse);

    while (m_stop.load() == 0)
    {
        // Called before the gate is taken, so a shutdown need not wait for this pause as well.
        pulse.CheckSleep();

        // The round holds the gate so that the shutdown cannot destroy a part it uses.
        std::shared_lock<std::shared_timed_mutex> gate(m_runState->m_partsGate);
        // Checked again under the gate, because the framework may have shut down since the last
        // round.
        if (!m_runState->IsRunning())
            break;
        if (CCommandProcess* commands = m_framework.GetCommandProcess())
            commands->ProcessAll();
        if (CIOCPNet* net = m_framework.GetIOCPNet())
            net->Process();
        // Runs with the gate held, so an override must not lock it again.
        InternalRun(pulse);

        const std::uint32_t count = pulse.GetCount();
        const std::uint32_t perSecond = pulse.GetTicksPerSecond();
        // The zero test guards the modulo. At 10 pulses a second, count 20 only sweeps requests,
        // while count 50 also sends the report.
        if (perSecond != 0 && count % perSecond == 0)
            requests.RemoveTimeoutRequest();
        if (perSecond != 0 && count % (5 * perSecond) == 0)
            m_framework.SendProcessInfo();
        // Only a pulse that gets this far feeds the watchdog: a stalled round stops it.
        m_framework.PulseServiceManager(count, perSecond);
    }

    // The loop's own lock ended with its scope, even after the break, so this thread does not lock
    // the gate twice.
    std::shared_lock<std::shared_timed_mutex> gate(m_runState->m_partsGate);
    InternalEnd(pulse);
    return 0;
}
