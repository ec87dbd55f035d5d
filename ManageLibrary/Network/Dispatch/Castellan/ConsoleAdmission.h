#pragma once
// How many consoles may be connected without having logged in: at most a few per source address
// and a bounded number in all, and no more once the process is close to its descriptor limit (a
// reserve is kept for the consoles that do log in, the agents and the files). Only live
// connections count: one its peer has closed stops counting at once, on the worker that saw
// the close, not at the next pass. A newcomer still gets in when the room is taken by consoles
// that have not logged in: when its address is at its cap, the oldest console not logged in of
// that address is told to go (a real console logs in within a second, a squatter never does);
// when the total or the descriptors run out, the oldest of the address that holds most. Together
// with the login time-out of the console dispatch, idle or hostile connections cannot keep a
// real operator out. One per castellan (its context). Admit and Abandon run on the I/O workers
// (through the console listener's validator), the others on workers or the process thread;
// every one under the object's own lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "BaseLibrary/Network/Listener/ValidateConnection.h"

class CConsoleAdmission
{
public:
    struct Settings
    {
        unsigned perAddress = 8;       // consoles not logged in, per source address
        unsigned total = 256;          // consoles not logged in, in all
        unsigned descriptorReserve = 64;  // descriptors below the open-file limit kept free
    };

    CConsoleAdmission() = default;
    CConsoleAdmission(const CConsoleAdmission&) = delete;
    CConsoleAdmission& operator=(const CConsoleAdmission&) = delete;

    // Counts a new connection from `address` as not logged in, telling an older one to go when
    // that makes room; false (nothing counted, the refusal logged, folded per address) when no
    // room can be made.
    bool Admit(std::uint32_t address);
    // An admitted connection that could not be made into a console after all.
    void Abandon(std::uint32_t address);

    // The console of an admitted connection (once its address is known, before its first
    // receive): from now on it may be told to go by setting `evict`; the console closes itself
    // at its next pass. The flag must live until Leave. A console that was not admitted (a
    // listener without the validator) is counted here.
    void Register(const void* console, std::uint32_t address, std::atomic<bool>* evict);
    // The console logged in, its peer closed, or it is being destroyed: it no longer counts.
    // Idempotent; a console told to go stopped counting then.
    void Leave(const void* console);

    unsigned GetCount() const;
    unsigned GetCount(std::uint32_t address) const;
    Settings GetSettings() const;
    void SetSettings(const Settings& settings);

    // Whether fewer than `reserve` descriptors are left below the open-file limit.
    static bool DescriptorsLow(unsigned reserve);

    // The console listener's validator on this object.
    class Validator : public CValidateConnection
    {
    public:
        explicit Validator(CConsoleAdmission& admission) : m_admission(admission) {}
        bool operator()(const CINETAddr& localAddr, const CINETAddr& remoteAddr) override;
        void Abandoned(const CINETAddr& localAddr, const CINETAddr& remoteAddr) override;

    private:
        CConsoleAdmission& m_admission;
    };

private:
    struct Waiting
    {
        const void* console;
        std::uint32_t address;
        std::atomic<bool>* evict;
    };
    // All below: m_lock held.
    // Tells the oldest registered console of `address` to go; false when it has none.
    bool EvictOldestOf(std::uint32_t address);
    // Tells the oldest console of the address holding most waiting consoles to go; false when
    // there is none to tell, or the newcomer's own address holds most.
    bool EvictOne(std::uint32_t newcomer);
    void Evict(std::list<Waiting>::iterator victim);
    void Count(std::uint32_t address);
    void Uncount(std::uint32_t address);

    mutable std::mutex m_lock;  // guards every field below
    std::list<Waiting> m_waiting;  // registered consoles, oldest first
    Settings m_settings;
    // Counted: admitted connections still without a console, and m_waiting.
    std::unordered_map<std::uint32_t, unsigned> m_admitted;
    unsigned m_total = 0;
    std::unordered_map<std::uint32_t, unsigned> m_perAddress;
};
