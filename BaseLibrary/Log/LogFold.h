#pragma once
// Folds repeated log lines about one peer: the first few lines per period are written, the rest
// only counted, and the first line of the next period is preceded by one line saying how many
// were left out. An outsider that sends garbage therefore costs the disk a bounded number of
// lines per period, however fast it sends. Keyed by the peer's IPv4 address; the table is
// bounded (the quietest peers are forgotten first). Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "BaseLibrary/Log/ServerLog.h"

class CLogFold
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        unsigned linesPerPeriod = 20;
        std::chrono::milliseconds period{60000};
        std::size_t maxPeers = 4096;
    };

    CLogFold() = default;
    explicit CLogFold(const Settings& settings) : m_settings(settings) {}

    // The one table of the process for lines about network peers.
    static CLogFold& ForPeers();

    // Whether a line about `peer` may be written now. When it may and lines of an earlier
    // period were left out, `leftOut` is their count (else 0): the caller says so first.
    bool Allow(std::uint32_t peer, unsigned& leftOut, Clock::time_point now = Clock::now());

    void SetSettings(const Settings& settings);
    Settings GetSettings() const;

private:
    struct Entry
    {
        Clock::time_point periodStart{};
        unsigned written = 0;
        unsigned leftOut = 0;
    };

    mutable std::mutex m_lock;  // guards both fields below
    Settings m_settings;
    std::unordered_map<std::uint32_t, Entry> m_peers;
};

// A detailed entry about a peer through the fold, with the routine given by the caller: the
// left-out count of the last period first, then the entry itself; nothing while the peer is over
// its allowance.
#define ZIR_LOG_PEER_AS(log, peer, peerText, kind, routine, ...)                                           \
    do                                                                                                      \
    {                                                                                                       \
        unsigned zirLeftOut_ = 0;                                                                           \
        if (CLogFold::ForPeers().Allow((peer), zirLeftOut_))                                                \
        {                                                                                                   \
            if (zirLeftOut_ != 0)                                                                           \
                ZIR_LOG_AS(log, LOG_ERR, (routine), "IP:%s/%u more lines about this peer were left out",     \
                           (peerText), zirLeftOut_);                                                        \
            ZIR_LOG_AS(log, kind, (routine), __VA_ARGS__);                                                  \
        }                                                                                                   \
    } while (0)
