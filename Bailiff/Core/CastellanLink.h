#pragma once
// The agent's TCP connection to castellan's agent port: connects from the configured source
// address without blocking (bounded by the connect time-out), notices a castellan gone silent
// within seconds (keepalive and a user time-out), reconnects after a failure or a loss with a
// doubling back-off (bounded, with jitter; quick retries for a minute after a loss), unwraps the packets castellan sends and
// wraps and queues the agent's manage packets. No thread of its own: the owner's event loop polls
// the descriptor it lists and calls HandlePoll and OnTimer. One thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

#include "Bailiff/Core/AgentClock.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CTlsChannel;
class CTlsContext;

class CCastellanLink
{
public:
    using Clock = CAgentClock;   // the owner's time line; every time comes in as an argument
    // Queued bytes beyond which the agent's periodic packets are dropped (castellan not reading).
    static constexpr std::size_t MaxQueuedBytes = 4 * 1024 * 1024;
    // A connection that lived this long starts the back-off afresh when it ends.
    static constexpr std::chrono::milliseconds StableConnection{5000};
    // After such a connection is lost, the link tries again at once (within the shortest
    // back-off) and then at least this often, with jitter, for QuickRetryWindow, so that a healed
    // network is used within seconds; only then does the back-off grow.
    static constexpr int QuickRetryMs = 2000;
    static constexpr std::chrono::milliseconds QuickRetryWindow{60000};
    static constexpr int MaxChunksPerPass = 16;   // of 64 KiB read from castellan per loop pass

    class IEvents
    {
    public:
        virtual ~IEvents() = default;
        virtual void OnConnected() = 0;
        virtual void OnDisconnected() = 0;
        // A manage packet that passed the length check; its data follows the fixed part.
        virtual void OnPacket(const ServerManage::ManagePacket& packet) = 0;
    };

    CCastellanLink(const CBailiffSettings& settings, IEvents& events);
    ~CCastellanLink();
    // Reads the TLS files when the settings ask for TLS; false with one line in `error`.
    [[nodiscard]] bool Prepare(std::string* error);
    CCastellanLink(const CCastellanLink&) = delete;
    CCastellanLink& operator=(const CCastellanLink&) = delete;

    void AddPollFds(std::vector<pollfd>& fds) const;
    void HandlePoll(const std::vector<pollfd>& fds, Clock::time_point now);
    // Starts a due connection attempt, ends one that took too long.
    void OnTimer(Clock::time_point now);
    // When OnTimer next has something to do (max() when nothing is scheduled).
    Clock::time_point NextDeadline() const;

    // Ends the connection (or the attempt) and tries again at once: the address to connect to has
    // changed (a reloaded setup file).
    void Reconnect(const std::string& reason, Clock::time_point now);

    bool IsConnected() const { return m_state == State::Connected; }
    // Wraps (crypt wrap) and queues one manage packet. False when not connected, the data is too
    // long, or too much is queued already (the packet is dropped).
    bool SendManage(std::uint8_t command, std::uint32_t runID, const void* data, std::size_t dataLength,
                    std::uint16_t subCommand = 0);
    std::size_t GetQueuedBytes() const { return m_out.size() - m_outSent; }
    unsigned GetConnectCount() const { return m_connects; }
    std::string GetPeerText() const;

private:
    enum class State
    {
        Waiting,     // until m_retryAt
        Connecting,  // non-blocking connect under way until m_connectDeadline
        Handshaking, // TLS handshake under way until m_connectDeadline
        Connected,
    };

    void StartAttempt(Clock::time_point now);
    void Fail(const std::string& reason, Clock::time_point now);
    void Drop(const std::string& reason, Clock::time_point now);
    void ScheduleRetry(Clock::time_point now);
    void ReadAll(Clock::time_point now);
    // Cuts m_in into packets and hands them on; false when the connection was dropped.
    bool DeliverPackets(Clock::time_point now);
    void Flush(Clock::time_point now);
    // The TCP connect is done: the connection is open, or its TLS handshake starts.
    void OnTcpConnected(Clock::time_point now);
    void Established(Clock::time_point now);
    // TLS: the channel's records into m_out.
    void TakeWire();
    // TLS: bytes from castellan through the channel into m_in; false when the link was dropped.
    bool FeedTls(const char* data, std::size_t length, Clock::time_point now);

    const CBailiffSettings& m_settings;
    IEvents& m_events;
    State m_state = State::Waiting;
    int m_fd = -1;
    Clock::time_point m_retryAt{};
    Clock::time_point m_connectDeadline{};
    Clock::time_point m_connectedAt{};
    Clock::time_point m_quickUntil{};   // end of the quick retries after a lost connection
    Clock::time_point m_lastNow{};   // of the latest OnTimer or HandlePoll
    int m_backoffMs = 0;
    unsigned m_connects = 0;
    unsigned m_failuresInRow = 0;
    std::string m_lastFailure;
    std::string m_in;
    std::string m_out;
    std::size_t m_outSent = 0;
    bool m_dropLogged = false;
    std::minstd_rand m_random;
    std::shared_ptr<const CTlsContext> m_tlsContext;   // with TLS=1, from Prepare
    std::unique_ptr<CTlsChannel> m_tls;                // the current connection's

};
