/*
 * Counts failed logins in two maps, by account ID and by source address, and turns a count into
 * the earliest time for the next answer. Failed records through Count, which makes room with Prune
 * before adding a key; NotBefore asks Due about both maps and takes the later time. Nothing here
 * waits or reads the clock: the caller passes the time in and does the holding back.
 */
#include "ManageLibrary/UserManage/LoginThrottle.h"

#include <algorithm>

// With the default settings, failures 1 and 2 give 0, the third 500 ms, the fourth 1000 ms and the
// eighth 16000 ms; the ninth would give 32000 ms and is held at 30000.
CLoginThrottle::Ms CLoginThrottle::DelayAfter(unsigned failures) const
{
    if (failures <= m_settings.freeFailures)
        return Ms(0);
    // The early return keeps this subtraction from wrapping below zero. The bound of 20 keeps the
    // shift in range however many failures pile up.
    const unsigned doublings = std::min(failures - m_settings.freeFailures - 1, 20u);
    const auto delay = m_settings.firstDelay * (1ll << doublings);
    return std::min<Ms>(delay, m_settings.maxDelay);
}

template <class Key>
CLoginThrottle::Clock::time_point CLoginThrottle::Due(const std::map<Key, Entry>& table, const Key& key,
                                                      Clock::time_point now) const
{
    auto it = table.find(key);
    if (it == table.end() || now - it->second.last >= m_settings.forgetAfter)
        return now;
    // The delay runs from the last failure, so time already passed counts towards it.
    return std::max(now, it->second.last + DelayAfter(it->second.failures));
}

CLoginThrottle::Clock::time_point CLoginThrottle::NotBefore(const std::string& id, std::uint32_t address,
                                                            Clock::time_point now)
{
    return std::max(Due(m_byID, id, now), Due(m_byAddress, address, now));
}

template <class Key>
void CLoginThrottle::Prune(std::map<Key, Entry>& table, Clock::time_point now)
{
    if (table.size() < m_settings.maxEntries)
        return;
    for (auto it = table.begin(); it != table.end();)
        it = now - it->second.last >= m_settings.forgetAfter ? table.erase(it) : std::next(it);
    // Still full of recent entries: the one failing least often goes.
    while (table.size() >= m_settings.maxEntries)
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            // Among equal counts min_element picks the first, which is the lowest key.
            return a.second.failures < b.second.failures;
        }));
}

template <class Key>
bool CLoginThrottle::Count(std::map<Key, Entry>& table, const Key& key, Clock::time_point now)
{
    auto it = table.find(key);
    if (it == table.end())
    {
        // Pruning comes before the insertion; afterwards the new entry, with no failures yet,
        // would be the first to be evicted.
        Prune(table, now);
        it = table.emplace(key, Entry{}).first;
    }
    Entry& entry = it->second;
    // Starting afresh also clears lockoutLogged, so a later lock-out window is reported again.
    if (entry.failures != 0 && now - entry.last >= m_settings.forgetAfter)
        entry = Entry{};
    ++entry.failures;
    entry.last = now;
    if (entry.failures >= m_settings.lockoutFailures && !entry.lockoutLogged)
    {
        entry.lockoutLogged = true;
        return true;
    }
    return false;
}

bool CLoginThrottle::Failed(const std::string& id, std::uint32_t address, bool wrongPassword, Clock::time_point now)
{
    bool opened = Count(m_byAddress, address, now);
    // Count stands left of the || on purpose: the other way round, a window opened by the address
    // would skip counting the ID.
    if (wrongPassword && !id.empty())
        opened = Count(m_byID, id, now) || opened;
    return opened;
}

void CLoginThrottle::Succeeded(const std::string& id, std::uint32_t address)
{
    m_byID.erase(id);
    m_byAddress.erase(address);
}

unsigned CLoginThrottle::FailuresOf(const std::string& id) const
{
    auto it = m_byID.find(id);
    return it == m_byID.end() ? 0 : it->second.failures;
}

unsigned CLoginThrottle::FailuresFrom(std::uint32_t address) const
{
    auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? 0 : it->second.failures;
}
