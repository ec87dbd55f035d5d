/*
 * Bounds the consoles that have not logged in by keeping one count per address and one total.
 * Admit raises both and notes the connection as admitted; Register then turns that note into an
 * entry of the waiting list without counting again, while Abandon takes note and count back. Only
 * entries on the list can be evicted, and eviction merely sets the console's flag and drops its
 * count, so room is made in the books before the connection has closed.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/ConsoleAdmission.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "BaseLibrary/Log/LogFold.h"
#include "BaseLibrary/Log/ServerLog.h"

bool CConsoleAdmission::DescriptorsLow(unsigned reserve)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // Also keeps the unsigned subtraction below from wrapping round.
    if (limit.rlim_cur <= reserve)
        return true;
    // The lowest free descriptor number tells how full the table is: the system always hands
    // out the lowest, so a probe at or above limit - reserve means at most `reserve` are left.
    const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
        return true;
    ::close(probe);
    // With a limit of 1024 and a reserve of 64, a probe of 960 or higher counts as low.
    return static_cast<rlim_t>(probe) >= limit.rlim_cur - reserve;
}

bool CConsoleAdmission::Admit(std::uint32_t address)
{
    const char* reason = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto counted = m_perAddress.find(address);
        // At the cap with no registered console yet, nothing can be evicted and the newcomer is
        // refused. After a successful eviction the total and the descriptors are still checked.
        if (counted != m_perAddress.end() && counted->second >= m_settings.perAddress && !EvictOldestOf(address))
            reason = "too many consoles not logged in from this address";
        else if ((m_total >= m_settings.total || DescriptorsLow(m_settings.descriptorReserve)) && !EvictOne(address))
            reason = "too many consoles not logged in";
        if (!reason)
        {
            Count(address);
            ++m_admitted[address];
        }
    }
    // Logged after the lock is released, so other workers don't wait for it; reason points to a
    // string literal.
    if (reason)
    {
        char text[CINETAddr::TextSize] = {};
        CINETAddr::ToDotted(address, text);
        ZIR_LOG_PEER_AS(SessionLog, address, text, LOG_DET, "CConsoleAdmission::Admit",
                        "IP:%15s/Console connection refused: %s", text, reason);
    }
    return reason == nullptr;
}

void CConsoleAdmission::Abandon(std::uint32_t address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_admitted.find(address);
    // Without an admission on record there is no count to take back.
    if (it == m_admitted.end())
        return;
    if (--it->second == 0)
        m_admitted.erase(it);
    Uncount(address);
}

void CConsoleAdmission::Count(std::uint32_t address)
{
    ++m_perAddress[address];
    ++m_total;
}

void CConsoleAdmission::Uncount(std::uint32_t address)
{
    auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && --it->second == 0)
        m_perAddress.erase(it);
    if (m_total > 0)
        --m_total;
}

void CConsoleAdmission::Evict(std::list<Waiting>::iterator victim)
{
    // Set under m_lock, which Leave also takes, so the flag cannot go away in between. The erase
    // comes last because it invalidates victim.
    victim->evict->store(true);
    Uncount(victim->address);
    m_waiting.erase(victim);
}

bool CConsoleAdmission::EvictOldestOf(std::uint32_t address)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (it->address == address)
        {
            Evict(it);
            return true;
        }
    return false;
}

bool CConsoleAdmission::EvictOne(std::uint32_t newcomer)
{
    // Counts of the consoles that may still be told to go, per address.
    std::unordered_map<std::uint32_t, unsigned> counts;
    for (const Waiting& w : m_waiting)
        ++counts[w.address];
    auto victim = m_waiting.end();
    unsigned most = 0;
    // The strict comparison keeps the first entry on a tie: with A, B, B, A waiting, the older A
    // is chosen. A newcomer from C then gets in, one from A or B is refused. If each address has
    // just one, the oldest of all goes, whoever asks.
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (counts[it->address] > most)
        {
            most = counts[it->address];
            victim = it;  // the oldest of the address with most (list order is age)
        }
    // A newcomer from the address that holds most already makes room for nobody.
    if (victim == m_waiting.end() || (most > 1 && counts[newcomer] == most))
        return false;
    Evict(victim);
    return true;
}

void CConsoleAdmission::Register(const void* console, std::uint32_t address, std::atomic<bool>* evict)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto admitted = m_admitted.find(address);
    if (admitted != m_admitted.end())
    {
        if (--admitted->second == 0)
            m_admitted.erase(admitted);
    }
    else
        Count(address);
    m_waiting.push_back(Waiting{console, address, evict});
}

void CConsoleAdmission::Leave(const void* console)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (it->console == console)
        {
            // An evicted console is no longer listed, so its later Leave finds nothing and cannot
            // uncount twice.
            Uncount(it->address);
            m_waiting.erase(it);
            return;
        }
}

unsigned CConsoleAdmission::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

unsigned CConsoleAdmission::GetCount(std::uint32_t address) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_perAddress.find(address);
    return it == m_perAddress.end() ? 0 : it->second;
}

CConsoleAdmission::Settings CConsoleAdmission::GetSettings() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settings;
}

void CConsoleAdmission::SetSettings(const Settings& settings)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Lower limits evict nobody here; they take effect at the next Admit.
    m_settings = settings;
}

bool CConsoleAdmission::Validator::operator()(const CINETAddr&, const CINETAddr& remoteAddr)
{
    return m_admission.Admit(remoteAddr.GetAddr());
}

void CConsoleAdmission::Validator::Abandoned(const CINETAddr&, const CINETAddr& remoteAddr)
{
    m_admission.Abandon(remoteAddr.GetAddr());
}
