#pragma once
// How many consoles may be connected without having logged in: at most a few per source address
// and a bounded number in all, and no more once the process is close to its descriptor limit (a
// reserve is kept for the consoles that do log in, the agents and the files). When the total or
// the descriptors run out, a newcomer still gets in: the oldest console not logged in, of the
// address that holds most of them, is told to go (Evict) to make room. Together with the login
// time-out of the console dispatch, idle or hostile connections cannot keep a real operator out.
// Process-wide (GetInstance). Admit runs on the I/O workers (through the console listener's
// validator), Leave on the process thread; both under the object's own lock.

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

    static CConsoleAdmission& GetInstance();

    CConsoleAdmission() = default;
    CConsoleAdmission(const CConsoleAdmission&) = delete;
    CConsoleAdmission& operator=(const CConsoleAdmission&) = delete;

    // Counts a new connection from `address` as not logged in; false (nothing counted, the
    // refusal logged, folded per address) when a limit is reached.
    bool Admit(std::uint32_t address);
    // The connection counted for `address` logged in or went away. An address with nothing
    // counted is ignored.
    void Leave(std::uint32_t address);

    // A console not logged in that may be told to go to make room: `evict` is set (from an I/O
    // worker) and the console closes itself at its next pass. Registered once its address is
    // known, unregistered when it logs in or goes; the flag must live until then.
    void Register(const void* console, std::uint32_t address, std::atomic<bool>* evict);
    void Unregister(const void* console);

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
    // Tells the oldest console of the address holding most waiting consoles to go; false when
    // there is none to tell (m_lock held).
    bool EvictOne(std::uint32_t newcomer);

    mutable std::mutex m_lock;  // guards every field below
    std::list<Waiting> m_waiting;  // oldest first; those already told to go are removed
    Settings m_settings;
    unsigned m_total = 0;
    std::unordered_map<std::uint32_t, unsigned> m_perAddress;
};
