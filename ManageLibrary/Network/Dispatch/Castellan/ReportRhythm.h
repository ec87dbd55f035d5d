#pragma once
// Whether an agent still reports on the rhythm it has shown. Our agent reports every few seconds
// whatever happens; an agent that has kept to a steady rhythm for a while and then falls silent
// for several of its periods has lost its link, long before the kernel would say so. An agent
// that never showed a steady rhythm is never judged by this (the kernel's dead-peer detection
// still covers it). Times are ticks of the suite's millisecond clock (wrapping). One thread.

#include <cstdint>

class CReportRhythm
{
public:
    struct Settings
    {
        std::uint32_t steadyGapMs = 4000;    // reports at most this far apart keep a rhythm ...
        std::uint32_t steadySpanMs = 12000;  // ... which is steady once kept up this long
        std::uint32_t silenceMs = 7000;      // a steady reporter silent this long is cut off
    };

    CReportRhythm(const Settings& settings, std::uint32_t connectedTick);

    // Something arrived from the agent at `tick`.
    void OnReport(std::uint32_t tick);
    bool IsSteady() const { return m_steady; }
    // Milliseconds since the last report (since the connect before the first) at `now`.
    std::uint32_t SilenceMs(std::uint32_t now) const { return now - m_lastTick; }
    // A steady reporter that has been silent for the settings' silence at `now`.
    bool IsCutOff(std::uint32_t now) const { return m_steady && SilenceMs(now) >= m_settings.silenceMs; }
    const Settings& GetSettings() const { return m_settings; }

private:
    Settings m_settings;
    std::uint32_t m_lastTick;
    std::uint32_t m_spanStartTick = 0;
    bool m_hasReport = false;
    bool m_steady = false;
};
