#include "Castellan/CastellanProcessThread.h"

#include <algorithm>

#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "Castellan/Castellan.h"
#include "Castellan/CastellanMetrics.h"
#include "ZirVersion.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"

namespace
{
std::uint32_t Shortened(std::uint32_t pulses, std::uint32_t divisor)
{
    return std::max<std::uint32_t>(1, pulses / std::max<std::uint32_t>(1, divisor));
}
} // namespace

CCastellanProcessThread::CCastellanProcessThread(CCastellan& castellan, CCastellanContext& context,
                                                 std::uint32_t divisor)
    : CProcessThread(castellan, TicksPerPulse), m_castellan(castellan), m_context(context),
      m_statusPulses(Shortened(StatusTextPulses, divisor)), m_reportPulses(Shortened(ReportPulses, divisor)),
      m_reconnectPulses(Shortened(ReconnectPulses, divisor))
{
    // Made before the thread runs, and so before anything its session passes record (an agent
    // that connects at once): castellan's start is the first record of its run.
    CastellanAudit::Castellan(m_context.Trail(), AuditKinds::Start,
                              std::string("castellan ") + ZIR_VERSION_STRING + " started");
}

void CCastellanProcessThread::InternalRun(CPulse& pulse)
{
    // The agents' reports relayed during this pulse's session pass go out now, one write per
    // console.
    m_context.consoles.Flush();
    // What the pulse recorded beside the consoles' passes (agents, castellan's own commands),
    // and what a busy file kept waiting, in one transaction.
    CAuditTrail& audit = m_context.Trail();
    if (audit.HasWaiting())
        (void)audit.FlushPulse();
    m_castellan.GetMetrics().OnPulse(pulse, m_castellan.GetIOCPNet(), m_context);
    const std::uint32_t n = pulse.GetCount();
    if (n % m_statusPulses == 0)
        m_castellan.UpdateStatusText();
    if (n % m_reportPulses == 0)
        m_castellan.SendReports();
    // Hourly, and pulse by pulse while a removal is left unfinished (each one is bounded).
    if (n % RetentionPulses == 0 || audit.IsRetentionPending())
        (void)audit.ApplyRetention();
    if (n % m_reconnectPulses == 0)
        (void)m_castellan.ConnectToStatServer();
}

void CCastellanProcessThread::InternalEnd(CPulse&)
{
    // castellan's stop is recorded once its sessions are gone (CCastellan::RecordStop), after
    // their logouts; what waits now is written at once.
    CAuditTrail& audit = m_context.Trail();
    if (!audit.FlushPulse())
        ZIR_LOG(DefaultLog, LOG_ERR, "Audit trail: %zu records could not be written as the process thread ended",
                audit.GetWaiting());
}
