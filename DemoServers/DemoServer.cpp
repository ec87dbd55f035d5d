#include "DemoServers/DemoServer.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Platform/AgentChannel/AgentStatusBlock.h"
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "ManageLibrary/Setup/ServerID.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace DemoServer
{
// A value outside the six listed types falls through the switch and yields an empty string, so
// callers can print the result without a null check.
const char* ExecutableName(Type type)
{
    switch (type)
    {
    case LOGIN: return "ZIRLOGINSERVER";
    case AUTH: return "ZIRAUTHSERVER";
    case GAME: return "ZIRGAMESERVER";
    case DBAGENT: return "ZIRDBAGENTSERVER";
    case UID: return "ZIRUIDSERVER";
    case CHAT: return "ZIRCHATSERVER";
    }
    return "";
}

// The complete flag set a type shows once connected, as a bit mask: GAME gives 0x88 and DBAGENT
// 0x11. UID needs none, so its flags stay 0 even after Connect.
std::uint32_t RequiredFlags(Type type)
{
    switch (type)
    {
    case LOGIN: return 0x01;
    case AUTH:
    case CHAT: return 0x08;
    case GAME: return 0x08 | 0x80;
    case DBAGENT: return 0x01 | 0x10;
    case UID: return 0;
    }
    return 0;
}

Options ParseOptions(const std::string& commandLine)
{
    Options options;
    std::istringstream words(commandLine);
    std::string word;
    // Consumes the next word as the value but stores it only if the whole word is a decimal number
    // no greater than max. "-G 256" or "-G 12x" therefore leaves the group as it was.
    auto number = [&](unsigned& out, unsigned max) {
        std::string value;
        if (words >> value)
        {
            char* end = nullptr;
            const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
            if (!value.empty() && *end == '\0' && parsed <= max)
                out = static_cast<unsigned>(parsed);
        }
    };
    while (words >> word)
    {
        // Options match in either case, and words that match no option are skipped without an
        // error.
        if (strcasecmp(word.c_str(), "-G") == 0)
            number(options.group, 255);
        else if (strcasecmp(word.c_str(), "-C") == 0)
            number(options.channel, 255);
        else if (strcasecmp(word.c_str(), "-Z") == 0)
            number(options.zone, 255);
        else if (strcasecmp(word.c_str(), "-U") == 0)
            number(options.maxUsers, 100000);
        else if (strcasecmp(word.c_str(), "-manual") == 0)
            options.manual = true;
        else if (strcasecmp(word.c_str(), "-tick") == 0)
        {
            number(options.tickMs, 60000);
            // Raises small periods to 100 ms: "-tick 5" ends as 100, while "-tick 70000" is
            // rejected above and keeps the earlier value.
            options.tickMs = std::max(options.tickMs, 100u);
        }
    }
    return options;
}

// Parts that a type does not use are forced to zero, whatever the options say. With group 1,
// channel 2 and zone 3, GAME keeps all three, LOGIN keeps only channel 2, UID keeps none, and the
// other types drop just the zone.
std::uint32_t ComposeServerID(Type type, const Options& options)
{
    const unsigned zone = type == GAME ? options.zone : 0;
    const unsigned group = type == LOGIN || type == UID ? 0 : options.group;
    const unsigned channel = type == UID ? 0 : options.channel;
    return ServerID::Make(type, group, channel, zone);
}
} // namespace DemoServer

namespace
{
// A text command of the demo server: the prototype registered in the factory makes one object
// per invocation holding the text after the name, which the process thread runs and destroys.
class CDemoCommand : public CCommand
{
public:
    using Action = std::function<void(const std::string& arguments)>;

    explicit CDemoCommand(Action action, std::string arguments = {}, bool prototype = true)
        : m_action(std::move(action)), m_arguments(std::move(arguments)), m_prototype(prototype)
    {
    }
    bool DoProcess() override
    {
        m_action(m_arguments);
        return true;
    }
    bool Destroy() override
    {
        // The prototype is held by a unique_ptr handed to the factory, so it must not delete
        // itself. Clones come from a plain new and end here; nothing may touch them afterwards.
        if (!m_prototype)
            delete this;
        return true;
    }
    CCommand* Clone(const char* text, std::size_t length) override
    {
        std::string line(text, length);
        // Only the first blank is dropped: "notify hello all" gives "hello all", and "listen"
        // alone gives an empty string.
        const std::size_t blank = line.find_first_of(" \t\n");
        std::string arguments = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        return new (std::nothrow) CDemoCommand(m_action, std::move(arguments), false);
    }

private:
    const Action m_action;
    const std::string m_arguments;
    const bool m_prototype;
};
} // namespace

// The seed fixes the random sequence, so equal seeds and options repeat the same player changes
// for the same flags.
CDemoServer::CDemoServer(DemoServer::Type type, std::uint32_t seed)
    : m_type(type), m_random(seed)
{
}

bool CDemoServer::ApplicationSpecificInit(const char* commandLine)
{
    m_options = DemoServer::ParseOptions(commandLine != nullptr ? commandLine : "");
    // Needs the parsed options, so it must follow ParseOptions.
    m_serverID = DemoServer::ComposeServerID(m_type, m_options);
    // A game server opens with a few players already waiting.
    if (m_type == DemoServer::GAME)
        m_users = std::uniform_int_distribution<std::uint32_t>(0, std::min(50u, m_options.maxUsers))(m_random);
    CCommandFactory* factory = GetCommandFactory();
    // The chain stops at the first failure, and the process thread comes last so that it is added
    // only once every command is registered. The lambdas capture this, so the server must outlive
    // the commands.
    const bool ok =
        factory != nullptr &&
        factory->AddCommand("notify", std::make_unique<CDemoCommand>([this](const std::string& text) { Notify(text); })) &&
        factory->AddCommand("listen", std::make_unique<CDemoCommand>([this](const std::string&) { Connect("listen"); })) &&
        factory->AddCommand("start", std::make_unique<CDemoCommand>([this](const std::string&) { Connect("start"); })) &&
        factory->AddCommand("connect", std::make_unique<CDemoCommand>([this](const std::string&) { Connect("connect"); })) &&
        factory->AddCommand("hang", std::make_unique<CDemoCommand>([this](const std::string&) { Hang(); })) &&
        factory->AddCommand("crash", std::make_unique<CDemoCommand>([](const std::string&) {
            ZIR_LOG(DefaultLog, LOG_SER, "crash: ending with SIGSEGV as asked");
            std::raise(SIGSEGV);
        })) &&
        AddConsoleCommand("exit", "shut the server down", [this](const std::string&) { PostQuit(0); }) &&
        AddProcessThread(std::make_unique<CDemoProcessThread>(*this));
    if (!ok)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/demo server initialize failed", static_cast<void*>(this));
        return false;
    }
    const ServerID::Text id = ServerID::ToText(m_serverID);
    ZIR_LOG(DefaultLog, LOG_SER, "%s started: ServerID %s, %s", DemoServer::ExecutableName(m_type), id.c_str(),
            m_options.manual ? "connections wait for the operator" : "connections are made in two seconds");
    PrintOutput("%s ServerID %s", DemoServer::ExecutableName(m_type), id.c_str());
    return true;
}

void CDemoServer::Notify(const std::string& arguments)
{
    ++m_notices;
    ZIR_LOG(DefaultLog, LOG_SER, "notify: \"%s\" shown to %u players", arguments.c_str(), m_users);
    PrintOutput("NOTICE to %u players: %s", m_users, arguments.c_str());
}

// Sets the full flag set at once, so repeating it changes nothing. The command name only labels
// the output; Tick passes "auto".
void CDemoServer::Connect(const char* command)
{
    const std::uint32_t before = m_connectionFlags;
    m_connectionFlags = DemoServer::RequiredFlags(m_type);
    ZIR_LOG(DefaultLog, LOG_SER, "%s: connection flags 0x%02X -> 0x%02X", command, before, m_connectionFlags);
    PrintOutput("%s: connection flags 0x%02X", command, m_connectionFlags);
}

void CDemoServer::Hang()
{
    ZIR_LOG(DefaultLog, LOG_SER, "hang: the process thread stops here; no more reports");
    // Tick does the periodic flush and will not run again, so the line above must be written out
    // now.
    DefaultLog.Flush();
    // The process thread never comes back: the framework's reports and the status block stop,
    // as with a server stuck in a deadlock. Only an end of the process ends it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

void CDemoServer::Tick()
{
    ++m_ticks;
    // Equality makes the automatic connect happen once, on the second tick; with -manual the flags
    // stay 0 until a command sets them.
    if (!m_options.manual && m_ticks == 2)
        Connect("auto");
    if (m_type == DemoServer::GAME)
    {
        // Players come and go; fewer come while the connections are missing.
        std::uniform_int_distribution<int> change(m_connectionFlags != 0 ? -4 : -6, 6);
        // Signed arithmetic lets the count dip below zero before the clamp: 2 players and a change
        // of -4 give -2, stored as 0. Unsigned, it would wrap to a huge number and clamp to
        // maxUsers.
        const long next = static_cast<long>(m_users) + change(m_random);
        m_users = static_cast<std::uint32_t>(std::clamp<long>(next, 0, m_options.maxUsers));
    }
    ZirAgentStatus::Status status;
    status.processID = static_cast<std::uint32_t>(getpid());
    status.connectionFlags = m_connectionFlags;
    // Only a game server reports a player count; the other types send the block without an entry.
    status.hasUserCounts = m_type == DemoServer::GAME;
    if (status.hasUserCounts)
        status.userCounts.push_back({m_serverID, m_users});
    const std::string block = ZirAgentStatus::Build(status);
    (void)SendToBailiff(block.data(), static_cast<std::uint32_t>(block.size()));
    PrintInfo("[%s]\r\nServerID : %s\r\nConnection flags : 0x%02X\r\nPlayers : %u\r\nNotices : %u",
              DemoServer::ExecutableName(m_type), ServerID::ToText(m_serverID).c_str(), m_connectionFlags, m_users,
              m_notices);
    if (m_ticks % 10 == 0)
        DefaultLog.Flush();
}

CDemoProcessThread::CDemoProcessThread(CDemoServer& server)
    : CProcessThread(server, TicksPerPulse), m_server(server)
{
}

void CDemoProcessThread::InternalRun(CPulse& pulse)
{
    // Converts the period from milliseconds to pulses: at 10 ticks per second, 2000 ms gives 20.
    // At 5 ticks per second, 100 ms would round down to 0, so the minimum of 1 keeps the modulo
    // below from dividing by zero.
    const std::uint32_t every = std::max<std::uint32_t>(1, pulse.GetTicksPerSecond() * m_server.TickMs() / 1000);
    if (pulse.GetCount() % every == 0)
        m_server.Tick();
}
