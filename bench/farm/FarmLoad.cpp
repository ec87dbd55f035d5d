// A farm of N game servers against castellan and one console, on loopback only: stand-in agents
// (one per machine, --per-machine servers each) report as bailiff does (every machine's status
// every 3 s, spread over the period; a server's user counts when they change and all of them
// every 30 s), and the console's own core (Steward/Core over ClientNet, a 200 ms network pass as
// steward's timer makes them) is logged in. Every --change-seconds the whole farm changes state
// (every server down, then up again), and the program measures how long the console takes to
// hold the new state of every server. Prints, per farm size, every 10 s: the console's backlog
// (packets waiting, age of the oldest), its longest network pass, its resident memory and
// castellan's CPU; then the change times, the memory over the run, and castellan's CPU per
// report taken in and per packet delivered to the console. Stops by itself.
//
//   zir_farm_load --castellan BIN --dir D [--servers 300,1000,3000,10000] [--per-machine 10]
//                 [--minutes 10] [--change-seconds 30] [--count-change 0.3]
//
// The agents run in a child process, so the console's memory is the program's own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Steward/Core/StewardApp.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/WirePeer.h"
#include "ZirVersion.h"

namespace fs = std::filesystem;
using namespace ServerManage;
using Clock = std::chrono::steady_clock;

namespace
{
// Seed creates the account with it and RunFarm logs in with it; with --no-console it also goes
// into farm.pw.
constexpr const char* Password = "Farm-Load-1";
constexpr std::uint32_t ConnectionFlags = 0x88;
// Each machine reports once per round; RunAgents spreads the machines' slots over it.
constexpr int RoundMs = 3000;
constexpr int CountRefreshMs = 30000;

struct Options
{
    std::string castellan;
    fs::path dir;
    std::vector<unsigned> servers = {300, 1000, 3000, 10000};
    unsigned perMachine = 10;
    double minutes = 10;
    unsigned changeSeconds = 30;
    double countChange = 0.3;
    bool noConsole = false; // castellan and the agents only, for a steward started by hand
};

const char* Usage =
    "usage: zir_farm_load --castellan BIN --dir D [--servers 300,1000,3000,10000] [--per-machine 10]\n"
    "                     [--minutes 10] [--change-seconds 30] [--count-change 0.3]\n"
    "  --castellan BIN      the castellan program to run (headless, ports the system chooses)\n"
    "  --dir D              a scratch directory for its installation (emptied per farm size)\n"
    "  --servers LIST       farm sizes, run one after the other\n"
    "  --per-machine N      game servers per machine (one stand-in agent each)\n"
    "  --minutes M          how long each farm size runs (fractions allowed)\n"
    "  --change-seconds S   period of the farm-wide change (every server down, then up)\n"
    "  --count-change P     share of running servers whose user count changes each 3 s\n"
    "  --no-console         no console of its own: prints castellan's console port and writes\n"
    "                       ZirSetupSteward.ini (account farm, password Farm-Load-1) for steward\n";

// The ServerID of RunID r: a game server, channels 1..100, zones 1..100, groups from 1.
std::uint32_t ServerIDOf(std::uint32_t runID)
{
    const std::uint32_t i = runID - 1;
    return 2u | ((i / 10000 + 1) << 8) | ((i % 100 + 1) << 16) | ((i / 100 % 100 + 1) << 24);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads one line of /proc/<pid>/status, with pid 0 for this process. The key includes its colon,
// as in "VmRSS:"; the number after it is in kB. Gives 0 when the process or the line is not there.
long ReadKb(int pid, const char* key)
{
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return 0;
}

// On Linux the steady clock is the same for all processes, so the parent can subtract a time
// stamped by the child.
std::int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---- the installation --------------------------------------------------------------------------

bool Seed(const fs::path& dir, unsigned servers, unsigned machines, unsigned perMachine)
{
    fs::remove_all(dir);
    fs::create_directories(dir / "rt");
    CCastellanDB db;
    if (!db.Initialize((dir / "CastellanDB.dat").c_str()))
        return false;
    CToolUserManager users(db);
    bool ok = users.AddUser(ZirTest::MakeUserInfo("farm", Password, "Farm Load", ZirTest::AddressValue("127.0.0.1"),
                                                  MONITORING));
    CSQLite& sql = db.GetSQLite();
    // One transaction around all rows, so that SQLite does not commit to disk once per server; at
    // 10,000 servers that would dominate the setup time.
    ok = ok && sql.ExecuteQuery("BEGIN");
    for (unsigned m = 0; ok && m < machines; ++m)
    {
        const int ip = static_cast<int>(ZirTest::MachineAddressValue(m));
        CSQLite::Dataset machine(sql, "INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, 'Farm')");
        ok = machine.Compile() && machine.BindInt(1, ip) && machine.Execute();
        // RunIDs start at 1 and the last machine may be part full: 25 servers at 10 per machine
        // give machine 2 the RunIDs 21 to 25.
        for (unsigned k = 0; ok && k < perMachine && m * perMachine + k < servers; ++k)
        {
            CSQLite::Dataset run(sql, "INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, 1, 1, ?)");
            ok = run.Compile() && run.BindInt(1, static_cast<int>(m * perMachine + k + 1)) && run.BindInt(2, ip) &&
                 run.Execute();
        }
    }
    // Every TblRunInfo row above names PathID 1 and OptionID 1; these are the rows they point to.
    ok = ok && sql.ExecuteQuery("INSERT INTO TblRunPath VALUES (1, '/opt/zir/bin/ZIRGAMESERVER')") &&
         sql.ExecuteQuery("INSERT INTO TblRunOptions VALUES (1, '-zone 1')") && sql.ExecuteQuery("COMMIT");
    // The console's bind file (count, then RunID and ServerID per binding) and group names.
    std::string bind;
    // Appends the four bytes in the machine's own byte order. For 300 servers the file is 4 + 300
    // * 8 = 2404 bytes.
    auto put = [&bind](std::uint32_t v) { bind.append(reinterpret_cast<const char*>(&v), 4); };
    put(servers);
    for (std::uint32_t r = 1; r <= servers; ++r)
    {
        put(r);
        put(ServerIDOf(r));
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone opens it.
    std::ofstream(dir / "ZirSetupBindServerID.ini", std::ios::binary) << bind;
    // The names the console's grids show: groups 1 and 2 (10,000 servers each), game servers in
    // zones and channels 1..100.
    std::ostringstream ini;
    ini << "[SERVER_GROUP]\r\nSERVER_GROUP_NUM=2\r\nSERVER_GROUP_KEY0=1\r\nSERVER_GROUP_STRING0=Farm\r\n"
        << "SERVER_GROUP_KEY1=2\r\nSERVER_GROUP_STRING1=Farm2\r\n"
        << "[SERVER_TYPE]\r\nSERVER_TYPE_NUM=1\r\nSERVER_TYPE_KEY0=2\r\nSERVER_TYPE_STRING0=GameServer\r\n"
        << "[GAMESERVER]\r\nGAME_ZONE_NUM=100\r\n";
    for (int z = 0; z < 100; ++z)
        ini << "GAME_ZONE_KEY" << z << "=" << z + 1 << "\r\nGAME_ZONE_STRING" << z << "=Zone" << z + 1 << "\r\n";
    ini << "[GENERAL]\r\nGAME_CHANNEL_NUM=100\r\n";
    for (int c = 0; c < 100; ++c)
        ini << "GAME_CHANNEL_KEY" << c << "=" << c + 1 << "\r\nGAME_CHANNEL_STRING" << c << "=Ch" << c + 1 << "\r\n";
    std::ofstream(dir / "ZirSetupServerGroup.ini", std::ios::binary) << ini.str();
    return ok;
}

// ---- the agents (child process) ----------------------------------------------------------------

// What the child tells the parent: a farm-wide change went out at `ns`, to `running`; and at the
// end the reports it sent (status records and user-count packets).
struct ChildNote
{
    std::int64_t ns;
    std::int32_t running; // 1 up, 0 down; -1: the totals below
    std::uint64_t statusRecords;
    std::uint64_t countPackets;
};

// The child's whole life: connects one agent per machine, then until the time is up sends status
// rounds, count updates and farm-wide changes from one thread. The notes pipe carries one note per
// change and the totals last. Returns the process's exit status.
int RunAgents(const Options& o, unsigned servers, unsigned short agentPort, int notes, double seconds)
{
    // Rounded up, as in RunFarm: 25 servers at 10 per machine make 3 machines.
    const unsigned machines = (servers + o.perMachine - 1) / o.perMachine;
    std::vector<std::unique_ptr<ZirTest::CFakeAgent>> agents(machines);
    for (unsigned m = 0; m < machines; ++m)
    {
        agents[m] = std::make_unique<ZirTest::CFakeAgent>();
        if (!agents[m]->Connect(agentPort, ZirTest::MachineAddress(m).c_str()))
        {
            std::fprintf(stderr, "zir_farm_load: agent %u cannot connect\n", m);
            return 1;
        }
    }
    // A fixed seed, so the starting user counts are the same in every run.
    std::mt19937 rng(29);
    // Indexed by RunID, which starts at 1; element 0 is not used.
    std::vector<std::uint32_t> users(servers + 1, 0);
    for (auto& u : users)
        u = rng() % 500;
    bool running = true;
    std::uint64_t statusRecords = 0, countPackets = 0;
    const auto begin = Clock::now();
    auto nextChange = begin + std::chrono::seconds(o.changeSeconds);
    auto nextRefresh = begin; // the first round carries every count, as a connecting agent's does
    std::vector<Clock::time_point> nextStatus(machines);
    for (unsigned m = 0; m < machines; ++m)
        nextStatus[m] = begin + std::chrono::milliseconds(static_cast<long>(RoundMs) * m / machines);
    // Per RunID, 1 while the server's count still has to be sent. sendMachine clears it, and the
    // refresh and the random changes in the loop below set it again.
    std::vector<char> countsDue(servers + 1, 1);
    char drain[65536];

    // Sends one status packet for all servers of machine m, then one packet for each user count
    // that is due, or for every server of the machine if withCounts is set.
    auto sendMachine = [&](unsigned m, bool withCounts) {
        std::vector<ProcessStatus> records;
        const std::uint32_t tick = static_cast<std::uint32_t>(NowNs() / 1000000);
        for (unsigned k = 0; k < o.perMachine && m * o.perMachine + k < servers; ++k)
        {
            ProcessStatus s{};
            s.dwRunID = m * o.perMachine + k + 1;
            s.dwProcessFlags = running ? ProcessStatus::RunningFlag : 0;
            s.dwConnectionFlags = running ? ConnectionFlags : 0;
            s.dwFirstTime = tick;
            s.dwSecondTime = tick;
            records.push_back(s);
        }
        (void)agents[m]->SendProcessStatus(records);
        // Counts servers, not packets: a full machine of 10 adds 10 per call. The CPU per report
        // in the final table is divided by this unit.
        statusRecords += records.size();
        // A stopped server has no users to report. Its countsDue mark stays set, so a count that
        // changed meanwhile is sent once the farm is up again.
        if (!running)
            return;
        for (const ProcessStatus& s : records)
            if (withCounts || countsDue[s.dwRunID])
            {
                (void)agents[m]->SendProcessInfo(s.dwRunID, 1000 + s.dwRunID, ProcessInfoData::KindUserCounts,
                                                 {{ServerIDOf(s.dwRunID), users[s.dwRunID]}});
                countsDue[s.dwRunID] = 0;
                ++countPackets;
            }
        // Whatever has come in for the agent is read and thrown away; left unread it would fill
        // the socket buffers and could hold up castellan's sending.
        while (agents[m]->Socket().RecvSome(drain, sizeof(drain), 0) > 0)
        {
        }
    };

    const auto end = begin + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (Clock::now() < end)
    {
        const auto now = Clock::now();
        if (now >= nextChange)
        {
            // Every server goes down (or up again): every agent reports at once, as bailiff does
            // on a change.
            running = !running;
            // Stamped and written before the first report goes out, so the measured change time
            // includes the time the agents need to send for the whole farm.
            const ChildNote note{NowNs(), running ? 1 : 0, 0, 0};
            (void)!::write(notes, &note, sizeof(note));
            for (unsigned m = 0; m < machines; ++m)
                sendMachine(m, running);
            // Counted from before the sending, so the time spent on the burst does not stretch the
            // period.
            nextChange = now + std::chrono::seconds(o.changeSeconds);
            continue;
        }
        // A refresh only marks counts as due. They leave with each machine's next slot, so even a
        // full refresh is spread over a round instead of going out in one burst.
        const bool refresh = now >= nextRefresh;
        if (refresh)
            nextRefresh = now + std::chrono::milliseconds(CountRefreshMs);
        for (unsigned m = 0; m < machines; ++m)
        {
            if (refresh)
                for (unsigned k = 0; k < o.perMachine && m * o.perMachine + k < servers; ++k)
                    countsDue[m * o.perMachine + k + 1] = 1;
            if (now < nextStatus[m])
                continue;
            // Adds to the planned time, not to now: a late machine keeps its place in the round,
            // and delays do not push the machines together.
            nextStatus[m] += std::chrono::milliseconds(RoundMs);
            // Players come and go: some counts change each round.
            for (unsigned k = 0; k < o.perMachine && m * o.perMachine + k < servers; ++k)
            {
                const std::uint32_t r = m * o.perMachine + k + 1;
                // With the default 0.3, about three of a machine's ten servers get a new count per
                // round.
                if (std::uniform_real_distribution<double>(0, 1)(rng) < o.countChange)
                {
                    users[r] = rng() % 500;
                    countsDue[r] = 1;
                }
            }
            sendMachine(m, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The -1 in running marks the totals; the parent takes this note as the end of the run.
    const ChildNote totals{NowNs(), -1, statusRecords, countPackets};
    (void)!::write(notes, &totals, sizeof(totals));
    return 0;
}

// ---- the console -------------------------------------------------------------------------------

class CQuietPoster : public IStewardMessagePoster
{
public:
    void PostStewardMessage(StewardWindow, CStewardMessage message) override
    {
        if (message.m_id == EStewardMessage::OpenLoginDialog)
            ++m_loginDialogs;
    }
    int m_loginDialogs = 0;
};

// Results of one farm size, filled by RunFarm and printed by main. The maxima cover the whole run,
// unlike the window values in the lines printed every 10 s.
struct Figures
{
    unsigned servers = 0;
    std::vector<double> changeMs;
    unsigned changesMissed = 0;
    std::uint32_t maxBacklog = 0;
    double maxBacklogAgeMs = 0;
    double maxPassMs = 0;
    // Sampled with the printed lines, so the first value comes about 10 s into the run and leaves
    // the start-up growth out; 0 means not sampled yet.
    long rssFirstKb = 0, rssLastKb = 0, rssMaxKb = 0;
    double castellanCpuS = 0;
    std::uint64_t reportsIn = 0, packetsToConsole = 0;
    long castellanRssKb = 0;
};

// Runs one farm size from setup to shutdown: seed the files, fork the agents, start castellan,
// hand its agent port to the child, log the console in, then measure until the child's totals
// arrive. Gives 0 when the run took place, however slow the changes were; main judges the figures.
int RunFarm(const Options& o, unsigned servers, Figures& f)
{
    f.servers = servers;
    const unsigned machines = (servers + o.perMachine - 1) / o.perMachine;
    const fs::path dir = o.dir / ("farm-" + std::to_string(servers));
    if (!Seed(dir, servers, machines, o.perMachine))
    {
        std::fprintf(stderr, "zir_farm_load: cannot set up %s\n", dir.c_str());
        return 1;
    }
    const double seconds = o.minutes * 60;

    // The agents' process, forked before any thread exists; it learns the agent port by pipe.
    int portPipe[2], notePipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(notePipe) != 0)
        return 1;
    // The child waits on portPipe until castellan's port is known. Each side closes the pipe ends
    // it does not use: only then does a read see end of file when the other process is gone.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(portPipe[1]);
        ::close(notePipe[0]);
        unsigned short port = 0;
        // A short read means the parent went away without a port, and 0 means castellan never
        // named one; in both cases there is nothing to connect to. _exit skips the destructors and
        // the stdio buffers copied from the parent, which would otherwise be written twice.
        if (::read(portPipe[0], &port, sizeof(port)) != sizeof(port) || port == 0)
            ::_exit(1);
        // Let the console log in first, so that it sees the farm from its first report.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::_exit(RunAgents(o, servers, port, notePipe[1], seconds));
    }
    ::close(portPipe[0]);
    ::close(notePipe[1]);
    ::fcntl(notePipe[0], F_SETFL, O_NONBLOCK);

    ZirTest::CReservedPort statPort;
    ZirTest::CServerProcess castellan;
    const fs::path portFile = dir / "ports";
    // The console and agent ports are given as 0, so the system chooses them and castellan writes
    // its choice to the port file; the stat port is a number reserved here.
    if (!castellan.Start(o.castellan,
                         {"--headless", "--console-port", "0", "--agent-port", "0", "--stat-port",
                          std::to_string(statPort.Port()), "--port-file", portFile.string()},
                         dir, {"ZIR_RUNTIME_DIR=" + (dir / "rt").string()}))
        return 1;
    unsigned consolePort = 0, agentPort = 0;
    // 400 tries at 50 ms: castellan has about 20 s to write its ports.
    for (int i = 0; i < 400 && consolePort == 0; ++i)
    {
        std::ifstream in(portFile);
        std::string line;
        if (!(std::getline(in, line) &&
              std::sscanf(line.c_str(), "castellan ports: console=%u agent=%u", &consolePort, &agentPort) == 2))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Sent even when it is still 0, which makes the child exit. If the child is already gone the
    // write just fails, since main ignores SIGPIPE.
    const unsigned short port16 = static_cast<unsigned short>(agentPort);
    (void)!::write(portPipe[1], &port16, sizeof(port16));
    ::close(portPipe[1]);
    if (consolePort == 0)
    {
        std::fprintf(stderr, "zir_farm_load: castellan did not start:\n%s\n", castellan.Output().c_str());
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return 1;
    }

    if (o.noConsole)
    {
        std::ofstream(dir / "ZirSetupSteward.ini", std::ios::binary)
            << "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" << consolePort << "\r\n";
        std::ofstream(dir / "farm.pw") << Password << "\n";
        std::printf("castellan console port %u; steward's files in %s (account farm, password in farm.pw)\n",
                    consolePort, dir.c_str());
        std::fflush(stdout);
        ChildNote note;
        ::fcntl(notePipe[0], F_SETFL, 0);
        // The pipe was just set back to blocking, as there is no console to serve between notes.
        // The loop ends at the totals note, or at end of file if the child exits early.
        while (::read(notePipe[0], &note, sizeof(note)) == sizeof(note) && note.running >= 0)
        {
            // Steady clock seconds, not the time of day: useful for the distance between two
            // changes.
            std::printf("farm-wide change to %s sent at %.3f s\n", note.running ? "running" : "stopped",
                        static_cast<double>(note.ns) / 1e9);
            std::fflush(stdout);
        }
        ::waitpid(child, nullptr, 0);
        // Asked to exit first, and killed only if the line cannot be written or the process is
        // still there after 15 s.
        if (!castellan.WriteLine("exit") || !castellan.WaitExit(15000))
            castellan.Stop(SIGKILL, 5000);
        return 0;
    }

    CQuietPoster poster;
    CStewardFiles files;
    files.m_bind = (dir / "ZirSetupBindServerID.ini").string();
    files.m_serverGroup = (dir / "ZirSetupServerGroup.ini").string();
    files.m_connection = (dir / "ZirSetupSteward.ini").string();
    CStewardApp app(poster, files);
    // There are no real windows here; the addresses of these two ints serve as the main view and
    // the main frame.
    int view = 0, frame = 0;
    app.RegisterWindow(STEWARD_MAIN_VIEW, &view);
    app.SetMainFrame(&frame);
    (void)app.GetBindTable();
    // Runs network passes every 20 ms until done() holds or ms have gone by. The condition is
    // tested once more at the end, so one met by the very last pass still counts.
    auto pump = [&](int ms, auto done) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done() && Clock::now() < until)
        {
            app.HandleNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // The order matters: connect, wait for the core to ask for a login, send it, then wait until
    // the core holds a user ID, which is empty before. Each wait is at most 5 s, and the first
    // failing step skips the rest.
    if (!app.ConnectTo("127.0.0.1", static_cast<int>(consolePort)) ||
        !pump(5000, [&] { return poster.m_loginDialogs > 0; }) ||
        app.SendLogin("farm", Password) != CStewardApp::ELoginResult::Sent ||
        !pump(5000, [&] { return app.GetMyID()[0] != '\0'; }))
    {
        std::fprintf(stderr, "zir_farm_load: the console could not log in\n");
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return 1;
    }

    std::printf("\n== %u servers on %u machines (%u each), %.1f min, a farm-wide change every %u s\n", servers, machines,
                o.perMachine, o.minutes, o.changeSeconds);
    std::printf("%7s %9s %9s %9s %9s %10s %12s %10s\n", "t(s)", "backlog", "oldest", "maxpass", "RSS(KB)", "castellan",
                "last change", "handled/s");
    std::printf("%7s %9s %9s %9s %9s %10s %12s %10s\n", "", "(pkts)", "(ms)", "(ms)", "console", "CPU(%)", "(ms)", "");
    std::fflush(stdout);

    // The baselines are taken after the login, so castellan's start-up and the login traffic do
    // not count in CPU time or packets.
    const auto begin = Clock::now();
    const double cpu0 = ZirTest::CpuSeconds(castellan.Pid());
    double lastCpu = cpu0;
    auto lastLine = begin;
    std::uint64_t lastHandled = app.GetHandledPackets();
    const std::uint64_t handled0 = lastHandled;
    double lastChangeMs = -1;
    std::int64_t pendingNs = 0;
    // The state the farm is changing to, 1 up or 0 down, or -1 when no change is being timed.
    int pendingState = -1;
    double windowMaxPass = 0;
    std::uint32_t windowMaxBacklog = 0;
    double windowMaxAge = 0;
    bool totalsIn = false;
    ChildNote totals{};
    // Normally the totals note ends the loop. The extra 4 s are there because the child starts its
    // own clock later, after a 2 s wait and its connects.
    const auto end = begin + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 4000);
    auto nextTick = begin;
    while (Clock::now() < end && !totalsIn)
    {
        std::this_thread::sleep_until(nextTick);
        // Steps from the planned time, so a long pass does not shift the schedule: the passes
        // after it follow without a pause until the 200 ms beat is caught up.
        nextTick += std::chrono::milliseconds(200);
        const auto passStart = Clock::now();
        app.HandleNetwork();
        // Covers the network pass alone, not the bookkeeping below.
        const double passMs = Ms(Clock::now() - passStart);
        windowMaxPass = std::max(windowMaxPass, passMs);
        f.maxPassMs = std::max(f.maxPassMs, passMs);
        // Read after the pass, so it shows what the pass left waiting.
        const CStewardApp::CBacklog backlog = app.GetBacklog();
        windowMaxBacklog = std::max(windowMaxBacklog, backlog.m_packets);
        windowMaxAge = std::max(windowMaxAge, Ms(backlog.m_oldestAge));
        f.maxBacklog = std::max(f.maxBacklog, backlog.m_packets);
        f.maxBacklogAgeMs = std::max(f.maxBacklogAgeMs, Ms(backlog.m_oldestAge));
        if (!app.IsConnected())
        {
            std::fprintf(stderr, "zir_farm_load: castellan closed the console's connection\n");
            break;
        }

        ChildNote note;
        // The pipe does not block: each tick takes all the notes that are there and goes on when
        // it is empty.
        while (::read(notePipe[0], &note, sizeof(note)) == sizeof(note))
        {
            if (note.running < 0)
            {
                totals = note;
                totalsIn = true;
                continue;
            }
            if (pendingState >= 0)
                ++f.changesMissed; // the next change came before the console had the last
            // Timing starts at the child's stamp, not at the moment the note is read, so a note
            // that waited in the pipe for part of a tick does not shorten the result.
            pendingNs = note.ns;
            pendingState = note.running;
        }
        if (pendingState >= 0)
        {
            const auto& statuses = app.GetConsoleStore().GetProcessStatuses();
            std::size_t inState = 0;
            // Counts the servers whose running flag matches the wanted state. A server the console
            // has not heard of has no entry and so is not counted: with 299 of 300 in the new
            // state the change is still open.
            for (const auto& [serverID, status] : statuses)
                inState += ((status.dwProcessFlags & ProcessStatus::RunningFlag) != 0) == (pendingState == 1);
            if (inState >= servers)
            {
                // The check runs once per pass, so the result can be up to about 200 ms longer
                // than the real time.
                lastChangeMs = static_cast<double>(NowNs() - pendingNs) / 1e6;
                f.changeMs.push_back(lastChangeMs);
                pendingState = -1;
            }
        }

        const auto now = Clock::now();
        if (now - lastLine >= std::chrono::seconds(10))
        {
            // Printed as a share of one core: 0.5 s of CPU time in a 10 s window gives 5.0, and
            // several busy threads can go above 100.
            const double cpu = ZirTest::CpuSeconds(castellan.Pid());
            const long rss = ReadKb(0, "VmRSS:");
            if (f.rssFirstKb == 0)
                f.rssFirstKb = rss;
            f.rssLastKb = rss;
            f.rssMaxKb = std::max(f.rssMaxKb, rss);
            const std::uint64_t handled = app.GetHandledPackets();
            std::printf("%7.0f %9u %9.0f %9.1f %9ld %10.1f %12.0f %10.0f\n", Ms(now - begin) / 1000, windowMaxBacklog,
                        windowMaxAge, windowMaxPass, rss, 100 * (cpu - lastCpu) / (Ms(now - lastLine) / 1000),
                        lastChangeMs, static_cast<double>(handled - lastHandled) / (Ms(now - lastLine) / 1000));
            std::fflush(stdout);
            lastCpu = cpu;
            lastLine = now;
            lastHandled = handled;
            // The window maxima start again for the next line; those in f go on for the whole run.
            windowMaxPass = 0;
            windowMaxBacklog = 0;
            windowMaxAge = 0;
        }
    }
    // A change still open when the run ends counts as missed, even one sent just before the end.
    if (pendingState >= 0)
        ++f.changesMissed;
    // Taken before the disconnect and the shutdown, so their work is not charged to the run.
    f.castellanCpuS = ZirTest::CpuSeconds(castellan.Pid()) - cpu0;
    f.castellanRssKb = ReadKb(castellan.Pid(), "VmRSS:");
    f.packetsToConsole = app.GetHandledPackets() - handled0;
    // Stays 0 if the totals note never came; main then prints 0 for the CPU per report.
    f.reportsIn = totals.statusRecords + totals.countPackets;

    app.Disconnect();
    app.HandleNetwork();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(notePipe[0]);
    if (!castellan.WriteLine("exit") || !castellan.WaitExit(15000))
        castellan.Stop(SIGKILL, 5000);
    return 0;
}

// Replaces the default sizes, so it clears out first. "300,1000" gives two sizes; "300,,1000",
// "12x" and 0 are refused. "-5" is too, because strtoul wraps it to a huge number above the limit
// of 60000.
bool ParseList(const std::string& text, std::vector<unsigned>& out)
{
    out.clear();
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        char* end = nullptr;
        const unsigned long v = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v == 0 || v > 60000)
            return false;
        out.push_back(static_cast<unsigned>(v));
    }
    return !out.empty();
}
} // namespace

// Exit status 0 means every farm size ran and took in all its changes, 1 a failed run or a missed
// change, and 2 a wrong command line.
int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // False for the last argument: an option that needs a value but ends the line falls
        // through to the error at the bottom of the chain.
        const bool value = i + 1 < argc;
        if (arg == "-h" || arg == "--help")
        {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version")
        {
            std::printf("zir_farm_load %s\n", ZIR_VERSION_STRING);
            return 0;
        }
        if (arg == "--no-console")
            o.noConsole = true;
        else if (arg == "--castellan" && value)
            o.castellan = fs::absolute(argv[++i]).string();
        else if (arg == "--dir" && value)
            o.dir = fs::absolute(argv[++i]);
        else if (arg == "--servers" && value)
        {
            if (!ParseList(argv[++i], o.servers))
            {
                std::fprintf(stderr, "zir_farm_load: --servers needs sizes like 300,1000 (1 to 60000 each)\n");
                return 2;
            }
        }
        else if ((arg == "--per-machine" || arg == "--change-seconds") && value)
        {
            const long v = std::strtol(argv[++i], nullptr, 10);
            // Text without a number gives 0 from strtol and is refused here. The lower bound also
            // keeps perMachine from being 0, by which the machine count is divided.
            if (v < 1 || v > 3600)
            {
                std::fprintf(stderr, "zir_farm_load: %s needs a number from 1 to 3600\n", arg.c_str());
                return 2;
            }
            (arg == "--per-machine" ? o.perMachine : o.changeSeconds) = static_cast<unsigned>(v);
        }
        else if ((arg == "--minutes" || arg == "--count-change") && value)
        {
            const double v = std::atof(argv[++i]);
            // Minutes go from 0.1 to 600; count-change is a probability, from 0 to 1.
            if (v < 0 || (arg == "--minutes" && (v < 0.1 || v > 600)) || (arg == "--count-change" && v > 1))
            {
                std::fprintf(stderr, "zir_farm_load: %s is out of range (see --help)\n", arg.c_str());
                return 2;
            }
            (arg == "--minutes" ? o.minutes : o.countChange) = v;
        }
        else
        {
            std::fprintf(stderr, "zir_farm_load: unknown or incomplete option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
    }
    if (o.castellan.empty() || o.dir.empty())
    {
        std::fprintf(stderr, "zir_farm_load: --castellan and --dir are required (see --help)\n");
        return 2;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        // Each agent is one socket, so 10,000 servers at one per machine need 10,000 descriptors
        // in the child and as many in castellan. Both inherit the raised limit, which is why it is
        // set before any fork.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Figures> all;
    for (unsigned servers : o.servers)
    {
        // The first farm size that cannot run ends the program, without the final table.
        Figures f;
        if (RunFarm(o, servers, f) != 0)
            return 1;
        all.push_back(f);
    }
    // Without a console nothing was measured, so there is no table to print.
    if (o.noConsole)
        return 0;
    std::printf("\n%8s %8s %10s %10s %8s %10s %10s %14s %14s %12s\n", "servers", "changes", "change p50", "change max",
                "missed", "backlog", "oldest", "console RSS", "castellan CPU", "CPU/report");
    std::printf("%8s %8s %10s %10s %8s %10s %10s %14s %14s %12s\n", "", "", "(ms)", "(ms)", "", "max", "max (ms)",
                "first->last KB", "(s, KB RSS)", "(us) /packet");
    bool ok = true;
    for (Figures& f : all)
    {
        std::sort(f.changeMs.begin(), f.changeMs.end());
        // The middle of the sorted times, the upper one for an even number: of four values it is
        // the third smallest. -1 stands for no completed change.
        const double p50 = f.changeMs.empty() ? -1 : f.changeMs[f.changeMs.size() / 2];
        const double max = f.changeMs.empty() ? -1 : f.changeMs.back();
        // The last column divides the same CPU time twice, by reports taken in and by packets the
        // console handled. 3 s of CPU over 1,000,000 reports prints 3.0 us.
        std::printf("%8u %8zu %10.0f %10.0f %8u %10u %10.0f %6ld->%-7ld %6.1f,%-7ld %5.1f /%5.1f\n", f.servers,
                    f.changeMs.size(), p50, max, f.changesMissed, f.maxBacklog, f.maxBacklogAgeMs, f.rssFirstKb,
                    f.rssLastKb, f.castellanCpuS, f.castellanRssKb,
                    f.reportsIn ? 1e6 * f.castellanCpuS / static_cast<double>(f.reportsIn) : 0,
                    f.packetsToConsole ? 1e6 * f.castellanCpuS / static_cast<double>(f.packetsToConsole) : 0);
        // One size without a completed change, or with a missed one, is enough to fail the run.
        ok = ok && !f.changeMs.empty() && f.changesMissed == 0;
    }
    // The goals are printed for the reader to compare; the exit status does not test the times,
    // backlog or memory against them.
    std::printf("goals: a farm-wide change at the console within 3 s at 3,000 servers, 5 s at 10,000; backlog and memory flat\n");
    return ok ? 0 : 1;
}
