#pragma once
// How soon the kernel gives up on a TCP peer that has gone silent: keepalive probes after a quiet
// spell, and a limit on how long sent data may stay unacknowledged (TCP_USER_TIMEOUT). Both work
// below the protocol, so they catch a dead link (a cable pulled, a firewall dropping everything,
// a machine that vanished) with any peer, ours or not, where the kernel's defaults would wait
// for many minutes. A connection given up on fails with ETIMEDOUT like any other error.
//
// The presets are the suite's links: each side is set so that it notices a cut-off peer within
// the time the operators are promised. Plain data and a free function; any thread.

#include <cstdint>
#include <string>

struct CTcpLinkTimeouts
{
    std::uint32_t idleMs = 0;         // no traffic from the peer this long: start probing
    std::uint32_t probeIntervalMs = 0;
    std::uint32_t probes = 0;         // unanswered probes before giving up (without a user time-out)
    std::uint32_t userTimeoutMs = 0;  // data (or probes) unanswered this long: give up

    // castellan's end of an agent or console connection: a silent peer is given up after at most
    // about 20 s (agents that report on a known rhythm are noticed sooner, by castellan itself).
    static constexpr CTcpLinkTimeouts CastellanSide() { return {8000, 4000, 3, 20000}; }
    // An agent's link to castellan: the agent reports every few seconds, so the user time-out
    // decides; castellan's loss is noticed within about 9 s of the cut.
    static constexpr CTcpLinkTimeouts AgentSide() { return {3000, 2000, 3, 6000}; }
    // A console's link to castellan: mostly receiving, so keepalive decides; castellan's loss is
    // noticed within about 9 s of the last thing received.
    static constexpr CTcpLinkTimeouts ConsoleSide() { return {3000, 2000, 3, 8000}; }
};

// Switches keepalive on with the given timings and sets the user time-out on the socket `fd`.
// False (with what failed in *error when given) if the system refused one of them; the socket is
// usable either way, with the kernel's defaults for what was refused.
bool ApplyTcpLinkTimeouts(int fd, const CTcpLinkTimeouts& timeouts, std::string* error = nullptr);

// What the socket has now (for tests and diagnostics); false when it cannot be read.
bool ReadTcpLinkTimeouts(int fd, CTcpLinkTimeouts& timeouts);
