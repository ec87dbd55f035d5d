#pragma once
// The user counts the main view shows: the per-zone table of the selected group's game servers
// and the history of totals that the chart draws (one sample per status refresh, bounded).
// One thread (the UI thread).

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CBindServerID;
class CServerGroupTable;

namespace StewardView
{
// The table has columns for channels 0 to 4 ("CH1" to "CH5"); other channels are not shown.
inline constexpr int UserCountChannels = 5;

struct UserCountRow
{
    int zone = 0;
    std::string zoneName;
    std::array<std::optional<int>, UserCountChannels> channels; // negative counts show as 0
};

// Rows for the game servers of `group` among the run infos (runIDs, any order), in ServerID
// order; countOf gives a ServerID's user count.
std::vector<UserCountRow> BuildUserCountRows(const std::vector<std::uint32_t>& runIDs, const CBindServerID& bind,
                                             const std::function<int(std::uint32_t)>& countOf, std::uint8_t group,
                                             const CServerGroupTable& table);

struct UserCountSample
{
    std::time_t when = 0;
    long long total = 0;
    std::map<std::uint8_t, long long> groups; // group key -> users of that group
};

// The samples of the last maxAge seconds, at most maxSamples of them, oldest first.
class CUserCountHistory
{
public:
    static constexpr std::time_t DefaultMaxAge = 24 * 60 * 60;
    static constexpr std::size_t DefaultMaxSamples = DefaultMaxAge / 2; // one per 2-second refresh

    explicit CUserCountHistory(std::time_t maxAge = DefaultMaxAge, std::size_t maxSamples = DefaultMaxSamples)
        : m_maxAge(maxAge), m_maxSamples(maxSamples)
    {
    }

    // Appends a sample and drops those that fell out of the window.
    void Add(UserCountSample sample);
    const std::deque<UserCountSample>& Samples() const { return m_samples; }
    // Every group key seen in the samples held, ascending.
    std::vector<std::uint8_t> Groups() const;

private:
    std::time_t m_maxAge;
    std::size_t m_maxSamples;
    std::deque<UserCountSample> m_samples;
};
} // namespace StewardView
