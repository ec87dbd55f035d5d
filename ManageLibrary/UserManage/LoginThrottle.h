#pragma once
// Failed-login bookkeeping per account ID and per source address. After a few free failures
// each further answer waits longer (doubling up to a ceiling); a success clears the ID and the
// address. Only wrong passwords count against an ID (they can only come from the account's own
// address), so a stranger cannot slow an operator's logins by guessing at the ID from elsewhere;
// every failure counts against its address. Entries are forgotten after a quiet while, and the
// tables are bounded. One thread (castellan: the process thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CLoginThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    struct Settings
    {
        unsigned freeFailures = 2;          // failures answered without delay
        Ms firstDelay{500};                 // delay after the first failure past those
        Ms maxDelay{30000};                 // ceiling of the doubling
        unsigned lockoutFailures = 6;       // failures that open a lock-out window (logged once)
        Ms forgetAfter{15 * 60 * 1000};     // an entry with no failure for this long is dropped
        std::size_t maxEntries = 8192;      // per table
    };

    CLoginThrottle() = default;
    explicit CLoginThrottle(const Settings& settings) : m_settings(settings) {}

    // Earliest time the next answer to a login of `id` from `address` may be given.
    Clock::time_point NotBefore(const std::string& id, std::uint32_t address, Clock::time_point now);

    // Records a failure. `wrongPassword`: the ID counts it too. True exactly when this failure
    // opens a lock-out window for the ID or the address (the caller logs that once).
    bool Failed(const std::string& id, std::uint32_t address, bool wrongPassword, Clock::time_point now);
    // A success: the ID and the address start afresh.
    void Succeeded(const std::string& id, std::uint32_t address);

    // Failures counted now (tests, status).
    unsigned FailuresOf(const std::string& id) const;
    unsigned FailuresFrom(std::uint32_t address) const;
    // The delay that follows `failures` failures.
    Ms DelayAfter(unsigned failures) const;

    const Settings& GetSettings() const { return m_settings; }
    void SetSettings(const Settings& settings) { m_settings = settings; }

private:
    struct Entry
    {
        unsigned failures = 0;
        Clock::time_point last{};
        bool lockoutLogged = false;
    };
    template <class Key>
    bool Count(std::map<Key, Entry>& table, const Key& key, Clock::time_point now);
    template <class Key>
    void Prune(std::map<Key, Entry>& table, Clock::time_point now);
    template <class Key>
    Clock::time_point Due(const std::map<Key, Entry>& table, const Key& key, Clock::time_point now) const;

    Settings m_settings;
    std::map<std::string, Entry> m_byID;
    std::map<std::uint32_t, Entry> m_byAddress;
};
