#pragma once
// The demo game server: a server of the game built on the application framework, for a farm
// that operators can watch and command without the real game. One program per server type,
// installed under the executable name the console expects for the type (ZIRLOGINSERVER,
// ZIRAUTHSERVER, ZIRGAMESERVER, ZIRDBAGENTSERVER, ZIRUIDSERVER, ZIRCHATSERVER).
//
// Besides the framework's process report it sends its agent a status block every second: the
// connection flags the console evaluates for its type and, for a game server, the number of
// players, who join and leave at random. It answers the operators' text commands "notify ...",
// "listen", "start" and "connect" in its log and on its console, and for the demo "hang" (its
// process thread stops, and with it every report) and "crash".
//
// Options (case does not matter): -G group (default 1), -C channel (0), -Z zone (1) make its
// ServerID as the binding tool composes it for the type; -manual waits for the operator's
// "listen", "start" or "connect" before the connections count as made (by default they are
// made two seconds after the start); -U n caps the players (default 500).
//
// Threads: the framework's main thread; one process thread (100 ms pulse) that runs the
// commands, simulates the players and sends the status block.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessThread.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

namespace DemoServer
{
// Server types and the executable names the console expects for them.
enum Type : std::uint8_t
{
    LOGIN = 0,
    AUTH = 1,
    GAME = 2,
    DBAGENT = 3,
    UID = 4,
    CHAT = 7,
};
const char* ExecutableName(Type type);

// Connection flags the console evaluates per type (login: user connect permission; auth and
// chat: the DBAgent server; game: the DBAgent and the chat server; DBAgent: the login and the
// UID server).
std::uint32_t RequiredFlags(Type type);

struct Options
{
    unsigned group = 1;
    unsigned channel = 0;
    unsigned zone = 1;
    bool manual = false;
    unsigned maxUsers = 500;
    // How often the server reports and its players change (-tick, 100 .. 60000 ms; a test's farm
    // runs faster than a second).
    unsigned tickMs = 1000;
};
// Reads the options from a command line (blank-separated words). Unknown words are ignored.
Options ParseOptions(const std::string& commandLine);

// The ServerID of a server of the type with these options, as the binding tool composes it:
// type, group, channel, zone bytes; the zone only for a game server, no group for the login and
// UID servers, no channel for the UID server.
std::uint32_t ComposeServerID(Type type, const Options& options);
} // namespace DemoServer

class CDemoServer : public CServerWindowFramework
{
public:
    CDemoServer(DemoServer::Type type, std::uint32_t seed);

    DemoServer::Type GetType() const { return m_type; }
    std::uint32_t GetServerID() const { return m_serverID; }

    // The operator's text commands, run on the process thread. arguments: the text after the name.
    void Notify(const std::string& arguments);
    void Connect(const char* command);
    void Hang();
    // Every tick (once a second unless -tick says otherwise) on the process thread: players,
    // flags, status block, information text.
    void Tick();
    std::uint32_t TickMs() const { return m_options.tickMs; }

protected:
    bool ApplicationSpecificInit(const char* commandLine) override;

private:
    const DemoServer::Type m_type;
    DemoServer::Options m_options;
    std::uint32_t m_serverID = 0;
    std::uint32_t m_ticks = 0;
    std::uint32_t m_connectionFlags = 0;   // process thread
    std::uint32_t m_users = 0;             // process thread
    std::uint32_t m_notices = 0;           // process thread
    std::minstd_rand m_random;
};

class CDemoProcessThread : public CProcessThread
{
public:
    static constexpr std::int32_t TicksPerPulse = 100;
    explicit CDemoProcessThread(CDemoServer& server);

protected:
    void InternalRun(CPulse& pulse) override;
    void InternalEnd(CPulse&) override {}

private:
    CDemoServer& m_server;
};
