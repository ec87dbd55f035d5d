#include "Castellan/CastellanProcessThread.h"

#include <algorithm>

#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "Castellan/Castellan.h"
#include "Castellan/CastellanMetrics.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"

namespace
{
std::uint32_t Shortened(std::uint32_t pulses, std::uint32_t divisor)
{
    return std::max<std::uint32_t>(1, pulses / std::max<std::uint32_t>(1, divisor));
}
} // namespace

CCastellanProcessThread::CCastellanProcessThread(CCastellan& castellan, std::uint32_t divisor)
    : CProcessThread(castellan, TicksPerPulse), m_castellan(castellan),
      m_statusPulses(Shortened(StatusTextPulses, divisor)), m_reportPulses(Shortened(ReportPulses, divisor)),
      m_reconnectPulses(Shortened(ReconnectPulses, divisor))
{
}

void CCastellanProcessThread::InternalRun(CPulse& pulse)
{
    // The agents' reports relayed during this pulse's session pass go out now, one write per
    // console.
    CStewardServerDispatch::FlushAllRelays();
    CCastellanMetrics::GetInstance().OnPulse(pulse, m_castellan.GetIOCPNet());
    const std::uint32_t n = pulse.GetCount();
    if (n % m_statusPulses == 0)
        m_castellan.UpdateStatusText();
    if (n % m_reportPulses == 0)
        m_castellan.SendReports();
    if (n % m_reconnectPulses == 0)
        (void)m_castellan.ConnectToStatServer();
}
