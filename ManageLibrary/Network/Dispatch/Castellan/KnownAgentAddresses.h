#pragma once
// The machine addresses from which castellan accepts an agent: every TblServerInfo row and every
// run info's server IP. Agents do not authenticate in the protocol, so the agent listener's
// connection validator asks this set before a connection becomes a session.
// One per castellan (its context). Load runs on the process thread (or during start-up before it
// runs), since only that thread touches the database; Contains runs on the I/O workers and only
// reads the copy held here, under its own lock.

#include <cstdint>
#include <mutex>
#include <set>

#include "BaseLibrary/Network/Listener/ValidateConnection.h"

class CSQLite;

class CKnownAgentAddresses
{
public:
    CKnownAgentAddresses() = default;
    CKnownAgentAddresses(const CKnownAgentAddresses&) = delete;
    CKnownAgentAddresses& operator=(const CKnownAgentAddresses&) = delete;

    // Replaces the set with TblServerInfo.IP and TblRunInfo.ServerIP of the database. False (set
    // unchanged, logged) when the database cannot be read. Process thread.
    [[nodiscard]] bool Load(CSQLite& db);
    // Replaces the set. Any thread.
    void Replace(std::set<std::uint32_t> addresses);
    // Whether an agent may connect from address (the 32-bit value a session reports). Any thread.
    bool Contains(std::uint32_t address) const;
    std::size_t GetCount() const;

private:
    mutable std::mutex m_lock; // guards m_addresses
    std::set<std::uint32_t> m_addresses;
};

// The agent listener's connection validator: keeps a connection only from a known machine
// address, and logs the refused address. Runs on I/O workers; reads only the set it is given,
// which must outlive it (the context's does).
class CAgentAddressValidator : public CValidateConnection
{
public:
    explicit CAgentAddressValidator(const CKnownAgentAddresses& known) : m_known(known) {}

    bool operator()(const CINETAddr& localAddr, const CINETAddr& remoteAddr) override;

private:
    const CKnownAgentAddresses& m_known;
};
