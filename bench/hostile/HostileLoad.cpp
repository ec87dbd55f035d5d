// castellan under hostile and long loads, on loopback only. A well-behaved operator (a logged-in
// manager console relaying a command to an agent every 250 ms, and a second operator logging in
// and out beside it) is measured while each load runs; castellan's resident memory is sampled
// before, during and after. Every phase is bounded in time and the program stops by itself.
//
//   zir_hostile --castellan BIN --dir D [--rows all|name,name...] [--row-seconds 10]
//   zir_hostile --castellan BIN --dir D --soak SECONDS [--agents 1000] [--consoles 50]
//
// Rows: flood (100 connections not logged in, each 2,040 compressed 17-byte packets),
// guess (10 clients pipelining wrong passwords for one account), idle (1,020 connections that
// never log in, under a 1,024-descriptor limit), lock (another program holds the database's
// write lock for 10 s), silent (a StatServer that never answers, reconnects every second),
// garbage (1.7 MB of unauthorised packets: the log growth), foreign (right and wrong password from
// a foreign address), sinks (4 logged-in consoles that never read, large relays), churn (connect
// and close as fast as it goes from 50 addresses, 25 right logins beside it), squat (8 idle
// connections from the operators' own address, re-opened as they close, 35 logins from there),
// metrics (20 connections to the metrics port re-opened as they close and 40 slowloris, scrapes
// beside them), oracle (the answers an outsider gets for unknown, existing and logged-in IDs).
// The soak: agents sending one status per second, consoles receiving every relay, churn of agent
// and console connections and logins, a StatServer that comes and goes; RSS and CPU every 10 s
// and the relays lost by the consoles that stayed.

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/HttpGet.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/WirePeer.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
using namespace ServerManage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Seed gives this one password to all the accounts it creates, so a row can log in as whichever it
// needs.
constexpr const char* Password = "load-pass";
constexpr const char* ManagerAddress = "127.0.0.1";
constexpr const char* ProbeAddress = "127.0.0.5";
// No account is seeded with this address, which makes a login from here foreign to all of them.
constexpr const char* ForeignAddress = "127.0.0.9";
constexpr unsigned SinkConsoles = 4;
// Marks the soak's own status reports (castellan sends reports of its own when an agent goes).
constexpr char SoakMark[8] = {'s', 'o', 'a', 'k', 'm', 'a', 'r', 'k'};

// soakSeconds decides the mode: 0 runs the rows, anything else runs the soak. The agent and
// console counts are used by the soak alone; the rows seed a fixed small set.
struct Options
{
    std::string castellan;
    std::string dir;
    std::string rows = "all";
    unsigned rowSeconds = 10;
    unsigned soakSeconds = 0;
    unsigned agents = 1000;
    unsigned consoles = 50;
};

// The machine of agent i: 127.1.(i / 250).(i % 250 + 1).
std::string AgentAddress(unsigned i)
{
    // Agent 251 gets 127.1.1.2. The last part stays within 1 to 250, and the 60,000 agents
    // ParseArgs allows at most reach 239 in the third part, so both remain valid.
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Resident memory of another process in KB. It gives -1 when the process is gone or its status has
// no VmRSS line, so a figure of -1 in the output means no reading and not a small one.
long ReadRssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Sums the regular files below dir. Errors go into the error code instead of being thrown: a
// directory that does not exist gives 0, and a failure while walking ends the walk with the sum so
// far.
std::uintmax_t DirBytes(const fs::path& dir)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    return total;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the installation and the server ---------------------------------------------------------

class CInstallation
{
public:
    // The options are kept by reference, so they must outlive the installation.
    explicit CInstallation(const Options& o) : m_options(o), m_dir(o.dir) {}

    // Builds a new database with the accounts and machines the loads use. It must run before
    // Start, and the database object is local, so this program's hold on it ends with the call.
    bool Seed(unsigned agents, unsigned consoles)
    {
        fs::create_directories(m_dir);
        // An old file goes first, so accounts left from an earlier run cannot collide with the
        // ones added below.
        fs::remove(m_dir / "CastellanDB.dat");
        CCastellanDB db;
        if (!db.Initialize((m_dir / "CastellanDB.dat").c_str()))
            return false;
        CToolUserManager users(db);
        auto add = [&](const std::string& id, const char* ip, std::uint16_t level) {
            return users.AddUser(ZirTest::MakeUserInfo(id.c_str(), Password, id.c_str(), ZirTest::AddressValue(ip), level));
        };
        // manager and probe have different addresses, so the probe's repeated logins come from
        // elsewhere than the relaying console. The account named foreign belongs to the manager's
        // address, which makes a login from ForeignAddress one from outside.
        bool ok = add("manager", ManagerAddress, MASTER) && add("probe", ProbeAddress, GENERAL) &&
                  add("victim", ManagerAddress, GENERAL) && add("foreign", ManagerAddress, GENERAL);
        for (unsigned i = 0; ok && i < SinkConsoles; ++i)
            ok = add("sink" + std::to_string(i), ManagerAddress, GENERAL);
        for (unsigned i = 0; ok && i < consoles; ++i)
            ok = add("soak" + std::to_string(i), ManagerAddress, MONITORING);
        CSQLite& sql = db.GetSQLite();
        // One transaction holds all the machine rows. Outside one, SQLite commits each insert on
        // its own, which for 1,000 agents would mean 2,000 commits. After a failure there is no
        // COMMIT, and closing the connection rolls the rows back.
        ok = ok && sql.ExecuteQuery("BEGIN");
        for (unsigned i = 0; ok && i < agents; ++i)
        {
            const int ip = static_cast<int>(ZirTest::AddressValue(AgentAddress(i).c_str()));
            CSQLite::Dataset machine(sql, "INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, 'Load')");
            CSQLite::Dataset run(sql, "INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, 1, 1, ?)");
            // The chain stops at the first failure, so nothing is bound to a statement that did
            // not compile. Run IDs are one above the agent's index: agent 0 owns run 1, the one
            // the probe commands.
            ok = machine.Compile() && machine.BindInt(1, ip) && machine.Execute() && run.Compile() &&
                 run.BindInt(1, static_cast<int>(i + 1)) && run.BindInt(2, ip) && run.Execute();
        }
        // Path 1 and option 1 are what each run row above refers to. COMMIT comes last and is
        // reached only when everything before it worked.
        ok = ok && sql.ExecuteQuery("INSERT INTO TblRunPath VALUES (1, '/opt/zir/bin/ZIRGAMESERVER')") &&
             sql.ExecuteQuery("INSERT INTO TblRunOptions VALUES (1, '-zone 1')") && sql.ExecuteQuery("COMMIT");
        return ok;
    }

    // The port does not go into the file. It is remembered and handed over by Start on the command
    // line, so this has to be called before Start.
    void WriteIni(unsigned short statPort)
    {
        std::ofstream ini(m_dir / "ZirSetupServerGroup.ini", std::ios::binary);
        ini << "[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=1\r\nSTAT_SERVER_IP=127.0.0.1\r\n";
        m_statPort = statPort;
    }

    // Starts castellan (under `limitFiles` descriptors when not 0); false when it did not come up.
    bool Start(unsigned timerDivisor = 1, unsigned limitFiles = 0, bool metrics = false)
    {
        const fs::path portFile = m_dir / "ports";
        // A port file from the previous start must be gone, or the loop below would read the old
        // ports and report success before the new process is listening.
        fs::remove(portFile);
        fs::create_directories(m_dir / "rt");
        // Port 0 lets the system pick free ports; the real numbers come back through the port
        // file.
        std::vector<std::string> args = {"--headless", "--console-port", "0", "--agent-port", "0",
                                         "--stat-port", std::to_string(m_statPort), "--port-file",
                                         portFile.string()};
        if (timerDivisor > 1)
        {
            args.push_back("--test-timer-divisor");
            args.push_back(std::to_string(timerDivisor));
        }
        if (metrics)
        {
            args.push_back("--metrics");
            args.push_back("127.0.0.1:0");
        }
        // Cleared on each start, so a start without metrics does not leave an earlier port behind.
        m_metricsPort = 0;
        std::string binary = m_options.castellan;
        if (limitFiles != 0)
        {
            // prlimit sets the descriptor limit on itself and then executes the command in its
            // place, so the process ID is still castellan's and the memory readings stay right.
            args.insert(args.begin(), {"--nofile=" + std::to_string(limitFiles), binary});
            binary = "/usr/bin/prlimit";
        }
        if (!m_process.Start(binary, args, m_dir, {"ZIR_RUNTIME_DIR=" + (m_dir / "rt").string()}))
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline)
        {
            std::ifstream in(portFile);
            std::string line;
            unsigned console = 0, agent = 0;
            // Both numbers must be found. A line that does not hold them yet is simply read again
            // on the next pass.
            if (std::getline(in, line) && std::sscanf(line.c_str(), "castellan ports: console=%u agent=%u", &console,
                                                      &agent) == 2)
            {
                m_consolePort = static_cast<unsigned short>(console);
                m_agentPort = static_cast<unsigned short>(agent);
                if (metrics)
                {
                    const std::string out = m_process.Output();
                    const std::size_t at = out.find("castellan metrics: http://127.0.0.1:");
                    // The ports can be in the file before the metrics line has appeared in the
                    // output, so this goes round again until both are there or the deadline
                    // passes.
                    if (at == std::string::npos)
                    {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        continue;
                    }
                    // 36 is the length of the text searched for above, so the conversion starts at
                    // the first digit of the port.
                    m_metricsPort = static_cast<unsigned short>(std::atoi(out.c_str() + at + 36));
                }
                return true;
            }
            // A process that has already ended will not write its ports, so there is no point in
            // using up the 20 s.
            if (!m_process.IsRunning())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "zir_hostile: castellan did not start:\n%s\n", m_process.Output().c_str());
        return false;
    }
    void Stop()
    {
        // Asks for an orderly exit on the standard input and waits up to 15 s; when the line
        // cannot be written or the wait runs out, the process is killed. With no process running
        // this does nothing.
        if (m_process.IsRunning() && (!m_process.WriteLine("exit") || !m_process.WaitExit(15000)))
            m_process.Stop(SIGKILL, 5000);
    }
    int Pid() const { return m_process.Pid(); }
    unsigned short ConsolePort() const { return m_consolePort; }
    unsigned short AgentPort() const { return m_agentPort; }
    unsigned short MetricsPort() const { return m_metricsPort; }
    const fs::path& Dir() const { return m_dir; }
    ZirTest::CServerProcess& Process() { return m_process; }

private:
    const Options& m_options;
    fs::path m_dir;
    ZirTest::CServerProcess m_process;
    unsigned short m_consolePort = 0;
    unsigned short m_agentPort = 0;
    unsigned short m_statPort = 0;
    unsigned short m_metricsPort = 0;
};

// ---- the well-behaved operator ---------------------------------------------------------------

struct ProbeFigures
{
    // Failed attempts are counted in the totals too, and their time goes into the maxima, so a
    // relay that got no answer shows up as a maximum of about 5,000 ms.
    unsigned relays = 0, relayFailures = 0, logins = 0, loginFailures = 0;
    double relayMaxMs = 0, loginMaxMs = 0;
};

// A manager console relaying CMD_RUN_PROCESS to agent 0 every 250 ms, and an operator logging in
// and out from another address; both timed.
class CProbe
{
public:
    CProbe(CInstallation& inst) : m_inst(inst) {}
    // A thread that is still joinable when it is destroyed ends the program, so the destructor
    // stops it. Calling StopRun again after an earlier call does no harm.
    ~CProbe() { StopRun(); }

    // Brings up agent 0 and the manager and proves the path with one relay. A false result means
    // the load would have nothing to be measured against, so RunRows gives up.
    bool Prepare()
    {
        if (!m_agent.Connect(m_inst.AgentPort(), AgentAddress(0).c_str()) ||
            !m_manager.Connect(m_inst.ConsolePort(), ManagerAddress) || m_manager.Login("manager", Password) != 0)
            return false;
        // Takes in what castellan sends after the login before the next request goes out; the same
        // is done again after the promotion.
        m_manager.Drain(300, 2000);
        UserInfo self = ZirTest::MakeUserInfo("manager", "");
        (void)m_manager.SendUser(CMD_REQUEST_PROMOTE, self);
        m_manager.Drain(300, 2000);
        // The promotion's own outcome is not examined; this first command shows whether the
        // manager may relay. Run 1 belongs to agent 0.
        return m_manager.Command(CMD_RUN_PROCESS, 1) == 0;
    }
    void StartRun()
    {
        // The flag and the figures are reset before the thread exists, because from then on the
        // thread writes the figures without a lock.
        m_stop = false;
        m_figures = ProbeFigures{};
        m_thread = std::thread([this] { Loop(); });
    }
    ProbeFigures StopRun()
    {
        m_stop = true;
        // Waiting for the thread is what makes the plain figures readable here: nothing writes
        // them any more.
        if (m_thread.joinable())
            m_thread.join();
        return m_figures;
    }

private:
    // While this runs, the agent and the manager connection belong to this thread alone; Prepare
    // uses them before it starts.
    void Loop()
    {
        unsigned n = 0;
        while (!m_stop)
        {
            const auto start = Clock::now();
            const int relay = m_manager.Command(CMD_RUN_PROCESS, 1, std::string(), 5000);
            const double relayMs = Ms(Clock::now() - start);
            ++m_figures.relays;
            m_figures.relayMaxMs = std::max(m_figures.relayMaxMs, relayMs);
            if (relay != 0)
                ++m_figures.relayFailures;
            char drain[65536];
            // The agent empties its socket without waiting, so the commands relayed to it do not
            // pile up and fill its receive buffer.
            while (m_agent.Socket().RecvSome(drain, sizeof(drain), 0) > 0)
            {
            }
            // One login for every four relays. With the 250 ms pause that is about one a second,
            // and fewer when answers are slow.
            if (++n % 4 == 0)
            {
                // Each login gets a console of its own, which goes out of scope at the end of the
                // block and so takes its connection with it.
                ZirTest::CFakeConsole operatorConsole;
                const auto loginStart = Clock::now();
                const bool connected = operatorConsole.Connect(m_inst.ConsolePort(), ProbeAddress);
                // A failed connect becomes -1 and so counts as a failed login like a refusal. The
                // time covers the connect and the login together.
                const int code = connected ? operatorConsole.Login("probe", Password, nullptr, nullptr, 5000) : -1;
                const double loginMs = Ms(Clock::now() - loginStart);
                ++m_figures.logins;
                m_figures.loginMaxMs = std::max(m_figures.loginMaxMs, loginMs);
                if (code != 0)
                    ++m_figures.loginFailures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    CInstallation& m_inst;
    ZirTest::CFakeAgent m_agent;
    ZirTest::CFakeConsole m_manager;
    std::atomic<bool> m_stop{false};
    ProbeFigures m_figures;
    std::thread m_thread;
};

// Samples castellan's resident memory every 100 ms while running.
class CRssSampler
{
public:
    explicit CRssSampler(int pid) : m_pid(pid) {}
    ~CRssSampler() { Stop(); }
    void Start()
    {
        // A first reading is taken before the thread starts, so even a run shorter than one
        // interval has a peak.
        m_peak = ReadRssKb(m_pid);
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                // The sampling thread is the sole writer while it runs, so a separate load and
                // store is enough. A reading of -1 after castellan has ended loses against the
                // earlier peak.
                m_peak = std::max(m_peak.load(), ReadRssKb(m_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Can be called more than once and returns the same peak; the destructor relies on that.
    long Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    int m_pid;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    std::thread m_thread;
};

// ---- the rows --------------------------------------------------------------------------------

std::string CompressedSmallPacket()
{
    std::string source(17, '\x11');
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    // In and out: the room in the buffer goes in, the packet's real length comes back and the
    // string is cut to it. A failed compression gives an empty string.
    std::size_t length = wrapped.size();
    if (!PacketWrap::WrapCompress(wrapped.data(), length, source.data(), source.size(), 0x55, 0, 0))
        return std::string();
    wrapped.resize(length);
    return wrapped;
}

void RowFlood(CInstallation& inst, unsigned)
{
    // The packet is compressed once and repeated, so the load costs this program little beyond the
    // sending. 100 peers with 2,040 packets each make 204,000 packets.
    const std::string one = CompressedSmallPacket();
    std::string stream;
    for (int i = 0; i < 2040; ++i)
        stream += one;
    std::vector<std::unique_ptr<ZirTest::CLoopbackSocket>> peers;
    for (unsigned i = 0; i < 100; ++i)
    {
        auto peer = std::make_unique<ZirTest::CLoopbackSocket>();
        const std::string from = "127.0.2." + std::to_string(i + 1);
        if (peer->Connect("127.0.0.1", inst.ConsolePort(), from.c_str(), 2000))
            peers.push_back(std::move(peer));
    }
    // Sending starts once all the connects have been tried, so the peers are open together. The
    // 500 ms limit keeps a castellan that stops reading from holding the row; a send cut short or
    // refused is part of the load.
    for (auto& peer : peers)
        (void)peer->SendAll(stream.data(), stream.size(), 500);
    // The sockets stay open until the vector goes at the end of the function, which gives
    // castellan time to work through what it has received.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void RowGuess(CInstallation& inst, unsigned seconds)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::atomic<unsigned> answers{0};
    for (unsigned c = 0; c < 10; ++c)
        clients.emplace_back([&] {
            ZirTest::CFakeConsole guesser;
            if (!guesser.Connect(inst.ConsolePort(), ManagerAddress))
                return;
            const UserInfo wrong = ZirTest::MakeUserInfo("victim", "not-it");
            // Ten guesses go out without waiting, and each answer below is replaced by a new
            // guess. So a client keeps about ten outstanding, and the ten clients together about a
            // hundred.
            for (int i = 0; i < 10; ++i)
                (void)guesser.SendUser(CMD_AUTH_USER, wrong);
            ZirTest::WirePacket p;
            // The wait for an answer ends after 200 ms, so a client castellan does not answer
            // still notices the stop flag.
            while (!stop)
                if (guesser.Receive(p, 200) && p.Cmd() == CMD_AUTH_USER)
                {
                    ++answers;
                    (void)guesser.SendUser(CMD_AUTH_USER, wrong);
                }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients)
        t.join();
    std::printf("    guess: %u wrong-password answers to 10 pipelining clients\n", answers.load());
}

void RowIdle(CInstallation& inst, unsigned seconds)
{
    std::vector<std::unique_ptr<ZirTest::CLoopbackSocket>> idle;
    // A connect succeeds as soon as the kernel has queued it, before castellan accepts it, so this
    // number can be higher than what castellan really holds.
    unsigned connected = 0;
    for (unsigned i = 0; i < 1020; ++i)
    {
        auto peer = std::make_unique<ZirTest::CLoopbackSocket>();
        const std::string from = "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(i % 250 + 1);
        if (peer->Connect("127.0.0.1", inst.ConsolePort(), from.c_str(), 1000))
        {
            ++connected;
            idle.push_back(std::move(peer));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    unsigned open = 0;
    for (auto& peer : idle)
    {
        char b[16];
        // A result of 0 means castellan has closed the connection. Anything else, including
        // nothing to read yet, counts as open; the call does not wait.
        if (peer->RecvSome(b, sizeof(b), 0) != 0)
            ++open;
    }
    std::printf("    idle: %u connects made, %u still open after %u s\n", connected, open, seconds);
}

void RowLock(CInstallation& inst, unsigned)
{
    sqlite3* db = nullptr;
    if (sqlite3_open((inst.Dir() / "CastellanDB.dat").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    {
        // The message is read before the close, since it belongs to the handle. A handle whose
        // open failed has to be closed as well.
        std::printf("    lock: could not take the lock: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    // The lock is held for a fixed 10 s, whatever --row-seconds says; the probe's relays and
    // logins go on against castellan meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void RowGarbage(CInstallation& inst, unsigned)
{
    const std::uintmax_t before = DirBytes(inst.Dir() / "castellan");
    ZirTest::CWirePeer peer;
    const std::string packet = ZirTest::CWirePeer::BuildManage(CMD_RUN_PROCESS, 1, nullptr, 0);
    std::string one = packet;
    (void)PacketWrap::WrapCrypt(one.data(), one.size(), CMD_RUN_PROCESS, 0, 0);
    std::size_t sent = 0;
    unsigned connections = 0;
    // Each pass opens a connection from the next of 250 addresses and sends 40 packets. Only
    // bursts that were sent count towards the total, and a refused connect ends the load early.
    while (sent < 1700000)
    {
        ZirTest::CWirePeer p;
        const std::string from = "127.0.7." + std::to_string(connections % 250 + 1);
        if (!p.Connect(inst.ConsolePort(), from.c_str()))
            break;
        ++connections;
        std::string burst;
        for (int i = 0; i < 40; ++i)
            burst += one;
        if (p.SendRaw(burst))
            sent += burst.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)inst.Process().WriteLine("flush");
    // Gives the flush command time to bring the log to disk before its size is compared with the
    // one taken at the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("    garbage: %zu bytes of unauthorised packets over %u connections; log grew by %ju bytes\n", sent,
                connections, DirBytes(inst.Dir() / "castellan") - before);
}

void RowForeign(CInstallation& inst, unsigned)
{
    // This row sets no goal of its own; it prints the two answer codes so that they can be
    // compared.
    for (const char* pw : {Password, "wrong"})
    {
        ZirTest::CFakeConsole c;
        const int code = c.Connect(inst.ConsolePort(), ForeignAddress) ? c.Login("foreign", pw) : -1;
        // This compares pointers, not text. It works because the list above holds the constant
        // itself.
        std::printf("    foreign: %s password from %s answered %d\n", pw == Password ? "right" : "wrong",
                    ForeignAddress, code);
    }
}

void RowSinks(CInstallation& inst, unsigned seconds)
{
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> sinks;
    for (unsigned i = 0; i < SinkConsoles; ++i)
    {
        // The consoles log in because relays go to logged-in consoles, and the vector keeps them
        // open and unread for the whole row. One that cannot log in is left out, which the printed
        // count shows.
        auto c = std::make_unique<ZirTest::CFakeConsole>();
        if (c->Connect(inst.ConsolePort(), ManagerAddress) && c->Login(("sink" + std::to_string(i)).c_str(), Password) == 0)
            sinks.push_back(std::move(c));
    }
    // Agent 1 sends large status reports as fast as castellan takes them; the sinks never read.
    ZirTest::CFakeAgent agent;
    if (!agent.Connect(inst.AgentPort(), AgentAddress(1).c_str()))
        return;
    std::vector<ProcessStatus> records(170);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    unsigned sent = 0;
    char drain[65536];
    // Sending goes at the pace castellan takes the reports; a failed send ends the load before its
    // time.
    while (Clock::now() < end && agent.SendProcessStatus(records))
    {
        ++sent;
        // The agent itself keeps reading, so that the consoles are the one side that does not.
        while (agent.Socket().RecvSome(drain, sizeof(drain), 0) > 0)
        {
        }
    }
    std::printf("    sinks: %zu consoles logged in, %u reports of %zu bytes sent\n", sinks.size(), sent,
                records.size() * sizeof(ProcessStatus));
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

// A StatServer address that never answers: a listener whose queue is full takes no connects.
void RowSilent(CInstallation&, unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }


// Right logins of `id` from `from`, spread over `seconds`, while a load runs: how many got in and
// the slowest answer. Goal: 95 % in, each answered within 1 s.
bool TimedLogins(CInstallation& inst, const char* what, const char* id, const char* from, unsigned count,
                 unsigned seconds)
{
    unsigned ok = 0;
    double slowest = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        ZirTest::CFakeConsole c;
        const auto start = Clock::now();
        const int code = c.Connect(inst.ConsolePort(), from) ? c.Login(id, Password, nullptr, nullptr, 5000) : -1;
        // Refused and failed attempts count here too, so a login that runs into its 5 s limit
        // misses the goal through its time as well.
        slowest = std::max(slowest, Ms(Clock::now() - start));
        if (code == 0)
            ++ok;
        // The pause alone fills the period: 25 logins over 10 s give 400 ms each. The time the
        // logins take comes on top.
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / count));
    }
    // Whole-number form of 95 %. With 25 logins 24 are enough (2400 against 2375) and 23 are not;
    // with 35 it takes 34. Both allow a single failure.
    const bool met = ok * 100 >= count * 95 && slowest <= 1000;
    std::printf("    %s: %u of %u right logins from %s got in, slowest answer %.1f ms (%s)\n", what, ok, count, from,
                slowest, met ? "goal met" : "GOAL MISSED");
    return met;
}

// Connect-and-close cycles from 50 addresses, paced at about 1,000 a second or (paced false)
// as fast as two threads go, while 25 right logins are timed.
bool Churn(CInstallation& inst, unsigned seconds, bool paced)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> cycles{0};
    std::vector<std::thread> churners;
    for (unsigned t = 0; t < (paced ? 1u : 2u); ++t)
        churners.emplace_back([&, t] {
            auto next = Clock::now();
            for (unsigned i = t; !stop; i += 2)
            {
                ZirTest::CLoopbackSocket s;
                const std::string from = "127.0.8." + std::to_string(i % 50 + 1);
                if (s.Connect("127.0.0.1", inst.ConsolePort(), from.c_str(), 1000))
                    ++cycles;
                s.Close();
                if (paced)
                {
                    // The next start is counted from the last planned one and not from now, so the
                    // time a connect takes does not lower the rate. After a delay the loop catches
                    // up without sleeping.
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            }
        });
    const auto start = Clock::now();
    // The logins set the length of the churn: the threads keep going until the last of them is
    // done.
    const bool met = TimedLogins(inst, "churn", "victim", ManagerAddress, 25, seconds);
    const double elapsed = Ms(Clock::now() - start) / 1000;
    stop = true;
    for (auto& t : churners)
        t.join();
    std::printf("    churn: %u connect-and-close cycles from 50 addresses (%.0f/s)\n", cycles.load(),
                cycles.load() / elapsed);
    return met;
}

// These two give Churn the signature that the check member of the table needs.
bool RowChurn(CInstallation& inst, unsigned seconds) { return Churn(inst, seconds, true); }
bool RowChurnFast(CInstallation& inst, unsigned seconds) { return Churn(inst, seconds, false); }

bool RowSquat(CInstallation& inst, unsigned seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reopened{0};
    std::thread squatter([&] {
        // The eight places start empty, so the first pass opens them all. That is why the count
        // printed at the end includes the first eight opened.
        std::vector<std::unique_ptr<ZirTest::CLoopbackSocket>> held(8);
        while (!stop)
        {
            for (auto& s : held)
            {
                char b[16];
                if (s && s->RecvSome(b, sizeof(b), 0) != 0)
                    continue;  // still open (nothing to read)
                // Assigning the new socket destroys the old one, so a place holds at most one
                // connection.
                s = std::make_unique<ZirTest::CLoopbackSocket>();
                if (s->Connect("127.0.0.1", inst.ConsolePort(), ManagerAddress, 1000))
                    ++reopened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A head start, so that the idle connections are already there when the first login is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool met = TimedLogins(inst, "squat", "victim", ManagerAddress, 35, seconds);
    stop = true;
    squatter.join();
    std::printf("    squat: 8 idle connections from %s, %u opened in all\n", ManagerAddress, reopened.load());
    return met;
}

bool RowMetrics(CInstallation& inst, unsigned seconds)
{
    const unsigned short port = inst.MetricsPort();
    if (port == 0)
    {
        std::printf("    metrics: castellan gave no metrics port\n");
        return false;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    // 20 that hold a connection and open a new one when it is closed; 40 that send a request
    // a byte at a time and never finish it.
    for (unsigned h = 0; h < 60; ++h)
        holders.emplace_back([&, h] {
            // h from 0 to 19 just holds a connection; h from 20 to 59 also sends.
            const bool slow = h >= 20;
            while (!stop)
            {
                ZirTest::CLoopbackSocket s;
                if (!s.Connect("127.0.0.1", port, "127.0.0.1", 1000))
                    continue;
                const std::string trickle = "GET /metrics HTTP/1.1\r\nX-Padding: ";
                // The text is sent round and round. A repeat carries on the open X-Padding line,
                // and since the text has no empty line in it, the request's header never comes to
                // an end.
                for (std::size_t i = 0; !stop; ++i)
                {
                    if (slow && !s.SendAll(&trickle[i % trickle.size()], 1, 100))
                        break;
                    char b[256];
                    // The wait of up to 100 ms also paces the slow senders, at about ten bytes a
                    // second. When the server has closed, the outer loop opens a new connection.
                    if (s.RecvSome(b, sizeof(b), 100) == 0)
                        break;  // closed by the server
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unsigned asked = 0, answered = 0;
    double slowest = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end)
    {
        const auto start = Clock::now();
        const ZirTest::HttpAnswer a = ZirTest::HttpGet(port, "/healthz", 5000);
        const double ms = Ms(Clock::now() - start);
        slowest = std::max(slowest, ms);
        ++asked;
        // An answer counts when it is a 200 and came within 1 s. The request itself may take 5 s,
        // so a late answer is still measured and shown as the slowest.
        if (a.status == 200 && ms <= 1000)
            ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (auto& t : holders)
        t.join();
    // A single late or failed scrape misses the goal; there is no margin as there is for the
    // logins.
    const bool met = answered == asked;
    std::printf("    metrics: %u of %u /healthz scrapes answered within 1 s beside 20 held and 40 slowloris "
                "connections, slowest %.1f ms (%s)\n",
                answered, asked, slowest, met ? "goal met" : "GOAL MISSED");
    return met;
}

bool RowOracle(CInstallation& inst, unsigned)
{
    // Uses a new connection for each question, so one answer cannot influence the next through the
    // state of a session. A failed connect gives -1.
    auto answer = [&](const char* id, const char* password, const char* from) {
        ZirTest::CFakeConsole c;
        return c.Connect(inst.ConsolePort(), from) ? c.Login(id, password) : -1;
    };
    // "manager" is logged in (the well-behaved console) from 127.0.0.1.
    const int unknown = answer("nosuchid", Password, ForeignAddress);
    const int existing = answer("foreign", Password, ForeignAddress);
    const int loggedInForeign = answer("manager", "wrong", ForeignAddress);
    const int loggedInWrong = answer("manager", "wrong", ManagerAddress);
    const int loggedInRight = answer("manager", Password, ManagerAddress);
    // The three answers to the foreign address must be the same code, even with the right
    // password, so that the code does not tell whether an ID exists or is in use. Only the
    // account's own address may learn that it is logged in, and only with the right password.
    const bool met = unknown == existing && existing == loggedInForeign && loggedInWrong == ERROR_WRONG_PASSWORD &&
                     loggedInRight == ERROR_ALREADY_LOGGED_IN;
    std::printf("    oracle: from %s unknown ID %d, existing ID %d, logged-in ID %d; from the account's address a "
                "logged-in ID answers %d to a wrong password, %d to the right one (%s)\n",
                ForeignAddress, unknown, existing, loggedInForeign, loggedInWrong, loggedInRight,
                met ? "goal met" : "GOAL MISSED");
    return met;
}

// A row fills either run or check. With run it is judged by castellan's memory and the probe
// alone; with check its own result counts as well.
struct Row
{
    const char* name;
    void (*run)(CInstallation&, unsigned);
    const char* what;
    // Rows with goals of their own report them here instead (run is null then).
    bool (*check)(CInstallation&, unsigned) = nullptr;
    bool metrics = false;  // castellan serves metrics on a port of its own
    double probeLoginGoalMs = 500;  // the well-behaved console's slowest login
};

// The rows run in this order whatever order --rows lists them in. RunRows also picks out idle and
// silent by name, so renaming those two here would lose their special setup.
const Row Rows[] = {
    {"flood", RowFlood, "100 connections not logged in, each 2,040 compressed 17-byte packets"},
    {"guess", RowGuess, "10 clients pipelining wrong passwords for one existing ID"},
    {"idle", RowIdle, "1,020 idle connections that never log in (descriptor limit 1024)"},
    {"lock", RowLock, "another program holds an exclusive lock on the database for 10 s"},
    {"silent", RowSilent, "a StatServer address that never answers (reconnect every second)"},
    {"garbage", RowGarbage, "1.7 MB of unauthorised packets"},
    {"foreign", RowForeign, "right and wrong password from a foreign address"},
    {"sinks", RowSinks, "4 consoles that never read, large relays"},
    {"churn", nullptr, "connect and close about 1,000 times a second from 50 other addresses", RowChurn},
    {"churn-fast", nullptr, "connect and close as fast as two threads go from 50 other addresses", RowChurnFast, false,
     1000},
    {"squat", nullptr, "8 idle connections from the operators' own address, re-opened as they close", RowSquat},
    {"metrics", nullptr, "20 held and 40 slowloris connections to the metrics port", RowMetrics, true},
    {"oracle", nullptr, "what an outsider learns about IDs", RowOracle},
};

bool Wanted(const std::string& list, const char* name)
{
    if (list == "all")
        return true;
    // Whole items are compared, so churn does not select churn-fast. A name that is not in the
    // table selects nothing and gives no message.
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == name)
            return true;
    return false;
}

int RunRows(const Options& o)
{
    CInstallation inst(o);
    // The database is seeded once for all the rows. Of the four agents, agent 0 serves the probe
    // and agent 1 sends the reports of the sinks row.
    if (!inst.Seed(4, 0))
    {
        std::fprintf(stderr, "zir_hostile: cannot seed the database in %s\n", o.dir.c_str());
        return 1;
    }
    int worst = 0;
    for (const Row& row : Rows)
    {
        if (!Wanted(o.rows, row.name))
            continue;
        // Each row against a fresh castellan, so one row's after-effects do not count against the next.
        std::unique_ptr<ZirTest::CSilentListener> silent;
        // Whichever listener the row needs is created anew and lives to the end of the pass, so
        // its port stays valid for as long as castellan may connect to it.
        std::unique_ptr<ZirTest::CTcpReceiver> statServer;
        const bool isSilent = std::strcmp(row.name, "silent") == 0;
        if (isSilent)
            silent = std::make_unique<ZirTest::CSilentListener>();
        else
            statServer = std::make_unique<ZirTest::CTcpReceiver>();
        inst.WriteIni(isSilent ? silent->Port() : statServer->Port());
        const unsigned files = std::strcmp(row.name, "idle") == 0 ? 1024 : 0;
        // The divisor of 30 speeds up castellan's timers, so that it reconnects to the silent
        // StatServer every second. The descriptor limit is set for the idle row alone.
        if (!inst.Start(isSilent ? 30 : 1, files, row.metrics))
            return 1;
        CProbe probe(inst);
        if (!probe.Prepare())
        {
            std::fprintf(stderr, "zir_hostile: the well-behaved console could not log in and relay\n");
            inst.Stop();
            return 1;
        }
        // A second of rest, so that the start and the probe's login have settled before the
        // baseline is read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long before = ReadRssKb(inst.Pid());
        CRssSampler sampler(inst.Pid());
        sampler.Start();
        probe.StartRun();
        std::printf("== %s: %s\n", row.name, row.what);
        std::fflush(stdout);
        // A row without a check runs and then counts as met through the comma expression.
        const bool rowGoals = row.check ? row.check(inst, o.rowSeconds) : (row.run(inst, o.rowSeconds), true);
        // Quiet time for castellan to give memory back.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        // The probe has kept going through the quiet time, so delays that follow the load are in
        // its figures too.
        const ProbeFigures f = probe.StopRun();
        const long peak = sampler.Stop();
        const long after = ReadRssKb(inst.Pid());
        std::printf("    RSS before %ld KB, peak %ld KB, after %ld KB (after - before %+ld KB)\n", before, peak, after,
                    after - before);
        std::printf("    well-behaved console: %u relays, max answer %.1f ms, %u failed; %u logins, max %.1f ms, "
                    "%u failed\n",
                    f.relays, f.relayMaxMs, f.relayFailures, f.logins, f.loginMaxMs, f.loginFailures);
        // The memory goal is for what remains after the quiet time, at most 10 MB above the
        // baseline; the peak is printed but not judged. Not one relay or login of the probe may
        // fail.
        const bool ok = rowGoals && f.relayMaxMs <= 500 && f.loginMaxMs <= row.probeLoginGoalMs && f.relayFailures == 0 && f.loginFailures == 0 &&
                        after - before <= 10 * 1024;
        std::printf("    %s\n", ok ? "goals met" : "GOALS MISSED");
        std::fflush(stdout);
        // A missed goal is remembered and the next row still runs, whereas a failed setup ends the
        // program with 1.
        if (!ok)
            worst = 3;
        inst.Stop();
    }
    return worst;
}

// ---- the soak ---------------------------------------------------------------------------------

int RunSoak(const Options& o)
{
    // Raises the soft descriptor limit to the hard one. The default 1,000 agents and 50 consoles
    // need more than the common soft limit of 1,024, and castellan inherits the limit as a child
    // process.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    CInstallation inst(o);
    if (!inst.Seed(o.agents, o.consoles))
    {
        std::fprintf(stderr, "zir_hostile: cannot seed the database in %s\n", o.dir.c_str());
        return 1;
    }
    // Reserving a port fixes its number before castellan starts, while the StatServer that will
    // use it does not exist yet.
    ZirTest::CReservedPort statPort;
    const unsigned short port = statPort.Port();
    inst.WriteIni(port);
    // Reconnects every second (divisor 30), reports every 20 s.
    if (!inst.Start(30))
        return 1;

    std::atomic<bool> stop{false};
    // Separate from stop, so that the agents can fall silent while the consoles still take in what
    // is on its way.
    std::atomic<bool> sending{true};
    std::atomic<unsigned long long> sent{0};
    // Agents: all connected; every second each sends one status; 1% reconnect per second.
    std::vector<std::unique_ptr<ZirTest::CFakeAgent>> agents(o.agents);
    for (unsigned i = 0; i < o.agents; ++i)
    {
        agents[i] = std::make_unique<ZirTest::CFakeAgent>();
        // Failures up to this point and in the console loop below can simply return, because no
        // thread has been started yet.
        if (!agents[i]->Connect(inst.AgentPort(), AgentAddress(i).c_str()))
        {
            std::fprintf(stderr, "zir_hostile: agent %u cannot connect\n", i);
            return 1;
        }
    }
    // Consoles: the first 40 stay logged in for the whole soak and count every relay; the others
    // log out and in again all the time.
    const unsigned stable = std::min(40u, o.consoles);
    std::vector<std::unique_ptr<ZirTest::CFakeConsole>> consoles(o.consoles);
    // Atomics cannot be copied or moved, so the vector gets its final size here and must not grow.
    std::vector<std::atomic<unsigned long long>> received(o.consoles);
    for (unsigned i = 0; i < o.consoles; ++i)
    {
        consoles[i] = std::make_unique<ZirTest::CFakeConsole>();
        if (!consoles[i]->Connect(inst.ConsolePort(), ManagerAddress) ||
            consoles[i]->Login(("soak" + std::to_string(i)).c_str(), Password) != 0)
        {
            std::fprintf(stderr, "zir_hostile: console %u cannot log in\n", i);
            return 1;
        }
    }
    std::atomic<unsigned long long> churnedLogins{0}, churnedAgents{0}, loginFailures{0};
    // The threads need no locks because each connection has one user: a staying console its own
    // receiver, the other consoles the churn thread, and the agents the sending thread.
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < stable; ++i)
        threads.emplace_back([&, i] {
            ZirTest::WirePacket p;
            while (!stop)
                if (consoles[i]->Receive(p, 200) && p.Cmd() == CMD_PROCESS_STATUS)
                    for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
                        if (std::memcmp(s.rest, SoakMark, sizeof(SoakMark)) == 0)
                            ++received[i];
        });
    threads.emplace_back([&] {
        // Churning consoles: log out (disconnect) and in again, one every 200 ms.
        unsigned next = stable;
        while (!stop)
        {
            // With 40 consoles or fewer all of them stay and this thread has nothing to churn.
            if (o.consoles > stable)
            {
                auto& c = consoles[next];
                c->Close();
                const int code = c->Connect(inst.ConsolePort(), ManagerAddress)
                                     ? c->Login(("soak" + std::to_string(next)).c_str(), Password)
                                     : -1;
                if (code != 0)
                    ++loginFailures;
                ++churnedLogins;
                c->Drain(0, 0);
                // Walks round the consoles behind the staying ones: with 50 in total it goes from
                // 40 to 49 and back to 40.
                next = next + 1 < o.consoles ? next + 1 : stable;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    threads.emplace_back([&] {
        std::vector<ProcessStatus> one(1);
        // The mark tells these reports from the ones castellan sends itself, which would otherwise
        // make the received count too high.
        std::memcpy(one[0].rest, SoakMark, sizeof(SoakMark));
        char drain[65536];
        unsigned round = 0;
        while (!stop)
        {
            const auto start = Clock::now();
            for (unsigned i = 0; i < o.agents && sending; ++i)
            {
                // Agents 0..9 of each round's slice reconnect (no status that second: a status
                // sent just before the close may be dropped with the session, as it would be).
                if (round % 10 == 5 && i % 100 == round / 10 % 100)
                {
                    // In round 15 the slice is 15 / 10 % 100 = 1, so agents 1, 101, 201 and so on
                    // reconnect. With 1,000 agents that is ten of them, once in ten rounds.
                    agents[i]->Close();
                    if (agents[i]->Connect(inst.AgentPort(), AgentAddress(i).c_str()))
                        ++churnedAgents;
                    continue;
                }
                // Round 14 picks the same slice as round 15, since 14 / 10 is also 1. These agents
                // therefore send nothing in the round before they reconnect, and no counted status
                // is in flight when they close.
                if (round % 10 == 4 && i % 100 == round / 10 % 100)
                    continue; // quiet before its reconnect
                one[0].dwRunID = i + 1;
                // Only a status that could be sent is counted, as this total is what the consoles
                // must reach at the end.
                if (agents[i]->SendProcessStatus(one))
                    ++sent;
                while (agents[i]->Socket().RecvSome(drain, sizeof(drain), 0) > 0)
                {
                }
            }
            ++round;
            // Rounds start a second apart as measured from the round's own start; a round that
            // takes longer is followed by the next at once.
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
        }
    });
    // The StatServer comes and goes every 15 s.
    threads.emplace_back([&] {
        std::unique_ptr<ZirTest::CTcpReceiver> server;
        bool up = false;
        while (!stop)
        {
            if (up)
            {
                server.reset();
            }
            else
            {
                // The reserved port has to be given up before the receiver can listen on it. The
                // first pass comes here directly, so the StatServer is up at the start of the
                // soak.
                statPort.Release();
                server = std::make_unique<ZirTest::CTcpReceiver>(port);
            }
            up = !up;
            // 150 steps of 100 ms make the 15 s, cut up so that the thread notices the stop flag
            // quickly.
            for (int i = 0; i < 150 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const auto begin = Clock::now();
    const double cpu0 = ZirTest::CpuSeconds(inst.Pid());
    double lastCpu = cpu0;
    auto lastTime = begin;
    std::printf("soak: %u agents, %u consoles (%u stay, the rest churn), StatServer flapping every 15 s, %u s\n",
                o.agents, o.consoles, stable, o.soakSeconds);
    std::printf("%8s %10s %8s %12s %12s %10s %10s\n", "t(s)", "RSS(KB)", "CPU(%)", "sent", "received[0]", "logins",
                "agent-rc");
    std::fflush(stdout);
    // Looks at the time once in 10 s, so the soak may run over by up to that much; it ends early
    // when castellan has gone.
    while (Clock::now() - begin < std::chrono::seconds(o.soakSeconds) && inst.Process().IsRunning())
    {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto now = Clock::now();
        const double cpu = ZirTest::CpuSeconds(inst.Pid());
        // Processor seconds used per second passed since the last line, so 100 stands for one
        // fully used core and the value can go above it.
        const double percent = 100.0 * (cpu - lastCpu) / std::chrono::duration<double>(now - lastTime).count();
        lastCpu = cpu;
        lastTime = now;
        std::printf("%8.0f %10ld %8.1f %12llu %12llu %10llu %10llu\n", std::chrono::duration<double>(now - begin).count(),
                    ReadRssKb(inst.Pid()), percent, sent.load(), received[0].load(), churnedLogins.load(),
                    churnedAgents.load());
        std::fflush(stdout);
    }
    // The order decides the loss figure: first no new statuses, then 3 s for the relays under way,
    // then the receivers stop. Stopping everything at once would count those last relays as lost.
    sending = false;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : threads)
        t.join();
    // Starts at the largest value, so the first console's count replaces it.
    unsigned long long minimum = ~0ull, maximum = 0;
    for (unsigned i = 0; i < stable; ++i)
    {
        minimum = std::min(minimum, received[i].load());
        maximum = std::max(maximum, received[i].load());
    }
    // Read before Stop, which ends the process in either case.
    const bool alive = inst.Process().IsRunning();
    std::printf("soak end: castellan %s; statuses sent %llu; each staying console received %llu..%llu "
                "(lost at most %lld); %llu console re-logins (%llu failed), %llu agent reconnects; CPU %.1f s\n",
                alive ? "running" : "ENDED", sent.load(), minimum, maximum,
                static_cast<long long>(sent.load()) - static_cast<long long>(minimum), churnedLogins.load(),
                loginFailures.load(), churnedAgents.load(), ZirTest::CpuSeconds(inst.Pid()) - cpu0);
    inst.Stop();
    // Success needs castellan still running and the staying console with the fewest marked
    // statuses to have as many as were sent. Failed console logins are reported but do not change
    // the result.
    return alive && minimum == sent.load() ? 0 : 3;
}

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Looks ahead without moving on, so an option at the end with no value matches none of the
        // branches and is refused.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--castellan" && v)
            o.castellan = argv[++i];
        else if (a == "--dir" && v)
            o.dir = argv[++i];
        else if (a == "--rows" && v)
            o.rows = argv[++i];
        else if (a == "--row-seconds" && v)
            o.rowSeconds = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--soak" && v)
            o.soakSeconds = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--agents" && v)
            o.agents = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--consoles" && v)
            o.consoles = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            return false;
    }
    // At least two agents are needed, and the upper limit keeps the addresses built by
    // AgentAddress valid. A count that is not a number reads as 0, which is refused for the
    // agents.
    return !o.castellan.empty() && !o.dir.empty() && o.agents >= 2 && o.agents <= 60000 && o.consoles <= 100;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::fprintf(stderr, "usage: zir_hostile --castellan BIN --dir D [--rows all|flood,guess,idle,lock,silent,"
                             "garbage,foreign,sinks,churn,churn-fast,squat,metrics,oracle] [--row-seconds S]\n"
                             "       zir_hostile --castellan BIN --dir D --soak SECONDS [--agents N] [--consoles M]\n");
        return 2;
    }
    // Writing to a connection castellan has closed raises this signal, which would end the program
    // by default. Ignored, it leaves the write to fail with an error, which the loads expect.
    std::signal(SIGPIPE, SIG_IGN);
    return o.soakSeconds ? RunSoak(o) : RunRows(o);
}
