/*
 * Counts, per peer, the lines let through and held back in the current period, under one mutex. A
 * period starts with a peer's own first line, not at a common clock boundary, and is only renewed
 * when that peer asks again.
 */
#include "BaseLibrary/Log/LogFold.h"

#include <algorithm>

CLogFold& CLogFold::ForPeers()
{
    static CLogFold fold;
    return fold;
}

void CLogFold::SetSettings(const Settings& settings)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_settings = settings;
}

CLogFold::Settings CLogFold::GetSettings() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settings;
}

bool CLogFold::Allow(std::uint32_t peer, unsigned& leftOut, Clock::time_point now)
{
    leftOut = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_peers.find(peer);
    if (it == m_peers.end())
    {
        if (m_peers.size() >= m_settings.maxPeers)
        {
            // Forget the peers whose period is over and that left nothing out, else the one
            // that wrote least.
            for (auto e = m_peers.begin(); e != m_peers.end();)
                e = now - e->second.periodStart >= m_settings.period && e->second.leftOut == 0 ? m_peers.erase(e)
                                                                                                : std::next(e);
            if (m_peers.size() >= m_settings.maxPeers)
                m_peers.erase(std::min_element(m_peers.begin(), m_peers.end(), [](const auto& a, const auto& b) {
                    // Held-back lines count too: a peer with 20 written and 500 held back ranks
                    // 520 and outlasts one with 3.
                    return a.second.written + a.second.leftOut < b.second.written + b.second.leftOut;
                }));
        }
        it = m_peers.emplace(peer, Entry{now, 0, 0}).first;
    }
    Entry& entry = it->second;
    if (now - entry.periodStart >= m_settings.period)
    {
        leftOut = entry.leftOut;
        entry = Entry{now, 0, 0};
    }
    // With 20 lines allowed, 25 calls in one period give 20 times true and 5 times false; the
    // first call after it returns true with leftOut 5.
    if (entry.written >= m_settings.linesPerPeriod)
    {
        ++entry.leftOut;
        return false;
    }
    ++entry.written;
    return true;
}
