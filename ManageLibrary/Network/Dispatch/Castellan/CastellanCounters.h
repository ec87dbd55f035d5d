#pragma once
// Running totals of castellan's console and agent traffic for its metrics: consoles connected,
// logins, and the relays in each direction. The dispatches count on the process thread; the
// values are atomic so that any thread may read them. One set per castellan (its context).

#include <atomic>
#include <cstdint>

struct CCastellanCounters
{
    std::atomic<std::int64_t> consolesConnected{0};
    std::atomic<std::uint64_t> logins{0};
    std::atomic<std::uint64_t> failedLogins{0};
    // Console commands relayed to agents, and agent reports relayed to consoles (one per console
    // reached), with their wrapped bytes.
    std::atomic<std::uint64_t> relaysToAgents{0};
    std::atomic<std::uint64_t> relayBytesToAgents{0};
    std::atomic<std::uint64_t> relaysToConsoles{0};
    std::atomic<std::uint64_t> relayBytesToConsoles{0};

    static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1)
    {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
};
