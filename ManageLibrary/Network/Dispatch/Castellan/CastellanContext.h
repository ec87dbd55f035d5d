#pragma once
// Everything castellan's dispatches and process thread work with, in one object made once at
// start-up and handed down by reference: the management database (the store and its audit
// trail), the account manager (accounts, logged-in consoles, manager rights, login throttle),
// the run-info table, and what castellan alone uses: the agent table, the console relays, the
// console admission, the known agent addresses, the StatServer link, the user-count table, the
// counters, the portal thread and the settings. CCastellan owns one; tests make their own over a
// temporary database, so that no test changes anything process-wide.
// Threads: made and destroyed on the main thread while no session runs; the parts say which
// threads may use them.

#include <chrono>
#include <memory>
#include <string>

#include "ManageLibrary/Network/Dispatch/Castellan/AgentTable.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanCounters.h"
#include "ManageLibrary/Network/Dispatch/Castellan/ConsoleAdmission.h"
#include "ManageLibrary/Network/Dispatch/Castellan/ConsoleRelays.h"
#include "ManageLibrary/Network/Dispatch/Castellan/KnownAgentAddresses.h"
#include "ManageLibrary/Network/Dispatch/Castellan/PortalSender.h"
#include "ManageLibrary/Network/Dispatch/Castellan/ReportRhythm.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"

class CAuditTrail;
class CBailiffManager;
class CCastellanDB;
class CPacketStatistics;
class CToolUserManager;

// castellan's settings of its dispatches; constant once the context is made.
struct CCastellanSettings
{
    // A console that has not logged in this long after connecting is closed, so idle
    // connections cannot hold the port's capacity.
    static constexpr std::chrono::milliseconds DefaultLoginTimeout{30000};
    std::chrono::milliseconds loginTimeout = DefaultLoginTimeout;
    // The silence rule of the agents.
    CReportRhythm::Settings reportRhythm;
    // The server-group file the user-count reports read.
    std::string serverGroupFile = CUserStatistics::DefaultFilePath;
};

class CCastellanContext
{
public:
    // The parts made elsewhere; all must outlive the context.
    struct Parts
    {
        CCastellanDB& db;                  // opened before the first session runs
        CToolUserManager& users;           // on db
        CBailiffManager* runInfos;         // on db; null: made on db at its first use
        CPacketStatistics& packets;
    };
    explicit CCastellanContext(const Parts& parts, const CCastellanSettings& settings = {});
    ~CCastellanContext();
    CCastellanContext(const CCastellanContext&) = delete;
    CCastellanContext& operator=(const CCastellanContext&) = delete;

    // The management database's audit trail.
    CAuditTrail& Trail();
    // The run-info table, read from the database at its first use (the consoles and agents that
    // come first, or "reload"). Process thread.
    CBailiffManager& RunInfos();

    // ---- constant after construction ----
    CCastellanDB& db;
    CToolUserManager& users;
    CPacketStatistics& packets;
    const CCastellanSettings settings;

    // ---- owned (each locks what it must) ----
    CCastellanCounters counters;
    CConsoleAdmission admission;
    CKnownAgentAddresses knownAgents;
    CAgentTable agents{counters};
    CConsoleRelays consoles{users, counters, packets};
    CSingleDispatch statServer;   // the StatServer connection, while there is one
    CUserStatistics statistics{settings.serverGroupFile.c_str()};
    // Last, so that it goes first: a portal job still running reads the statistics.
    CPortalSender portal;

private:
    CBailiffManager* m_runInfos;                    // null until the first use
    std::unique_ptr<CBailiffManager> m_ownRunInfos; // made at the first use when none was given
};
