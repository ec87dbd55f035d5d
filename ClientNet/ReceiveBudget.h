#pragma once
// The bytes of received packets one console session holds before its handler has dealt with
// them, against a limit: a peer that sends faster than the console handles cannot fill the
// memory. Below half the limit the session reads on; above it, the socket is left to hold the
// rest (the peer is slowed down, as TCP does); a packet that would pass the limit itself closes
// the connection (a peer that floods, or sends packets that unwrap to much more than they
// weigh). Counted at the blocks' capacities, which is what they hold of the memory.
// Console network thread only.

#include <cstddef>

namespace ClientNet
{
class CReceiveBudget
{
public:
    static constexpr std::size_t DefaultLimit = 8u * 1024 * 1024;

    explicit CReceiveBudget(std::size_t limit = DefaultLimit) : m_limit(limit) {}

    // Whether a packet of `bytes` more still fits.
    bool Fits(std::size_t bytes) const { return m_held + bytes <= m_limit; }
    void Take(std::size_t bytes) { m_held += bytes; }
    void Give(std::size_t bytes) { m_held = bytes < m_held ? m_held - bytes : 0; }
    // Whether the session should read more from its socket now.
    bool WantsMore() const { return m_held < m_limit / 2; }

    std::size_t GetHeld() const { return m_held; }
    std::size_t GetLimit() const { return m_limit; }
    void SetLimit(std::size_t limit) { m_limit = limit; }

private:
    std::size_t m_limit;
    std::size_t m_held = 0;
};
} // namespace ClientNet
