#pragma once
// The bytes of received packets one console session holds before its handler has dealt with
// them, against a limit: a peer that sends faster than the console handles cannot fill the
// memory. Below half the limit the session reads on; above it, the socket is left to hold the
// rest (the peer is slowed down, as TCP does). A peer that keeps the console from catching up
// (from finding its socket empty) for HoldLimit after it first had to hold back floods it, and so does one whose packet would pass the limit itself (packets
// that unwrap to much more than they weigh): either closes the connection. Counted at the
// blocks' capacities, which is what they hold of the memory. Console network thread only.

#include <chrono>
#include <cstddef>
#include <optional>

namespace ClientNet
{
class CReceiveBudget
{
public:
    static constexpr std::size_t DefaultLimit = 8u * 1024 * 1024;
    // Far longer than the largest list a castellan sends takes to handle.
    static constexpr std::chrono::seconds DefaultHoldLimit{15};
    using Clock = std::chrono::steady_clock;

    enum class EBeforeRead
    {
        Read,   // below half the limit
        Wait,   // leave the rest in the socket for now
        Flood,  // held above half the limit for HoldLimit: close the connection
    };

    explicit CReceiveBudget(std::size_t limit = DefaultLimit) : m_limit(limit) {}

    // Whether a packet of `bytes` more still fits.
    bool Fits(std::size_t bytes) const { return m_held + bytes <= m_limit; }
    void Take(std::size_t bytes) { m_held += bytes; }
    void Give(std::size_t bytes) { m_held = bytes < m_held ? m_held - bytes : 0; }
    // Whether the session should read more from its socket now.
    bool WantsMore() const { return m_held < m_limit / 2; }
    // WantsMore, with the time the session first had to hold back since it last caught up.
    EBeforeRead BeforeRead(Clock::time_point now)
    {
        if (WantsMore())
            return EBeforeRead::Read;
        if (!m_heldBackSince)
            m_heldBackSince = now;
        return now - *m_heldBackSince >= m_holdLimit ? EBeforeRead::Flood : EBeforeRead::Wait;
    }
    // The session found its socket empty: it has taken in everything the peer sent.
    void CaughtUp() { m_heldBackSince.reset(); }

    std::size_t GetHeld() const { return m_held; }
    std::size_t GetLimit() const { return m_limit; }
    void SetLimit(std::size_t limit) { m_limit = limit; }
    Clock::duration GetHoldLimit() const { return m_holdLimit; }
    void SetHoldLimit(Clock::duration limit) { m_holdLimit = limit; }

private:
    std::size_t m_limit;
    std::size_t m_held = 0;
    Clock::duration m_holdLimit = DefaultHoldLimit;
    std::optional<Clock::time_point> m_heldBackSince;  // first held back since the last catch-up
};
} // namespace ClientNet
