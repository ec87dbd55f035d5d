#include "ManageLibrary/Network/Dispatch/Castellan/ReportRhythm.h"

CReportRhythm::CReportRhythm(const Settings& settings, std::uint32_t connectedTick)
    : m_settings(settings), m_lastTick(connectedTick)
{
}

void CReportRhythm::OnReport(std::uint32_t tick)
{
    // A gap too long for a rhythm starts the span again; once steady, a late report does not
    // undo that (only the silence rule judges a steady reporter).
    if (!m_hasReport || tick - m_lastTick > m_settings.steadyGapMs)
        m_spanStartTick = tick;
    m_hasReport = true;
    m_lastTick = tick;
    if (!m_steady && tick - m_spanStartTick >= m_settings.steadySpanMs)
        m_steady = true;
}
