#pragma once
// castellan's process thread: 200 ms per pulse. Besides the framework's work (commands, sessions,
// request sweep, process report) it refreshes the console's information text every 2 s, sends
// the user-count reports every 10 minutes and reconnects to the StatServer every 30 s, in this
// order within a pulse; it writes the audit trail each pulse and removes its old records hourly.
// Started and owned by the framework; works with castellan's context.

#include <cstdint>

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessThread.h"

class CCastellan;
class CCastellanContext;

class CCastellanProcessThread : public CProcessThread
{
public:
    static constexpr std::int32_t TicksPerPulse = 200;
    static constexpr std::uint32_t StatusTextPulses = 10;    // 2 s
    static constexpr std::uint32_t ReportPulses = 3000;      // 10 min
    static constexpr std::uint32_t ReconnectPulses = 150;    // 30 s
    static constexpr std::uint32_t RetentionPulses = 18000;  // 1 h: old audit records removed

    // divisor (test only, normally 1) shortens the three periods to at least one pulse. Both
    // must outlive the thread.
    CCastellanProcessThread(CCastellan& castellan, CCastellanContext& context, std::uint32_t divisor = 1);

protected:
    void InternalRun(CPulse& pulse) override;
    // Writes what the audit trail still holds (the stop itself is recorded once the sessions are gone).
    void InternalEnd(CPulse&) override;

private:
    CCastellan& m_castellan;
    CCastellanContext& m_context;
    const std::uint32_t m_statusPulses;
    const std::uint32_t m_reportPulses;
    const std::uint32_t m_reconnectPulses;
};
