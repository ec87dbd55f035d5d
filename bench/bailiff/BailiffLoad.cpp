// build/bin/zir_bailiff_load: one agent with many run infos of a tiny program, against the real
// castellan and bailiff on loopback. Measures, as an operator's console sees it:
//   - one server: time from the console's start (shut-down) command to the status that shows it
//     running (stopped), over a number of rounds;
//   - all servers: time from one start (shut-down) command for every RunID to the last status
//     that shows them all running (stopped);
//   - the agent's CPU at rest with every server running, over a quiet period.
//   zir_bailiff_load [--servers N] [--rounds R] [--rest-seconds S] [--cgroups on|off]
// With --cgroups on (as root) each server runs in a cgroup of its own under a subtree the program
// makes at the top of the cgroup v2 hierarchy (zir-bailiff-load-<pid>) and removes; off (the
// default) the agent supervises by process groups. Its sampling of CPU and memory is on either way.
// Works in a temporary directory it removes; stops everything it started.

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WirePeer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace ServerManage;
using Clock = std::chrono::steady_clock;
// One address ties the set-up together: it is the IP of the seeded server entry, the ServerIP of
// each run info and the address bailiff is told to bind to. The three have to stay equal, so
// change it here and not at one of its uses.
constexpr const char* Machine = "127.0.0.2";

// A cgroup subtree at the top of the unified hierarchy for the agent's servers, removed (with
// the v1 directories the agent made beside it) when the object goes. Path() empty when it could
// not be made.
class CBenchCgroupRoot
{
public:
    // Looks for the first cgroup2 mount and tries to make the subtree there. When there is no such
    // mount, or mkdir fails (no rights, for example), m_path stays empty and the caller has to
    // check Path() before using it.
    CBenchCgroupRoot()
    {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" - cgroup2 ") != std::string::npos)
            {
                // The mount point is the fifth field of a mountinfo line, so four are skipped: "30
                // 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives /sys/fs/cgroup.
                std::istringstream fields(line);
                std::string skip, point;
                fields >> skip >> skip >> skip >> skip >> point;
                // The process ID keeps two runs at the same time from claiming the same directory.
                m_name = "zir-bailiff-load-" + std::to_string(getpid());
                if (mkdir((point + "/" + m_name).c_str(), 0755) == 0)
                    m_path = point + "/" + m_name;
                break;
            }
    }
    // Cgroup directories are taken away with rmdir and not with remove_all, because the kernel's
    // control files inside them cannot be unlinked. The kernel refuses to remove a cgroup that
    // still has child cgroups or processes, so the children go before their parent, and the
    // servers must have ended before this runs.
    ~CBenchCgroupRoot()
    {
        if (m_path.empty())
            return;
        std::vector<std::string> dirs = {m_path};
        std::ifstream own("/proc/self/cgroup");
        for (std::string line; std::getline(own, line);)
        {
            // Each line reads "id:controllers:path". For "4:memory:/user.slice" the colons are at
            // 1 and 8, which gives "memory" and "/user.slice", and so
            // /sys/fs/cgroup/memory/user.slice/ followed by m_name. The cgroup v2 line starts with
            // "0::", so its controllers are empty and it adds nothing.
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string relative = line.substr(second + 1);
            if (controllers == "memory" || controllers == "cpuacct" || controllers == "cpu" || controllers == "pids")
                dirs.push_back("/sys/fs/cgroup/" + controllers + (relative == "/" ? "" : relative) + "/" + m_name);
        }
        for (const std::string& dir : dirs)
        {
            // With an error code the iterator of a directory that does not exist is simply empty
            // instead of throwing out of the destructor, and the rmdir after it then fails without
            // effect.
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
                if (entry.is_directory())
                    (void)rmdir(entry.path().c_str());
            (void)rmdir(dir.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_name;
    std::string m_path;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The console connection together with the picture of the servers built from what it receives. The
// picture moves only while WaitUntil is reading, so a condition on it has to be waited for there.
struct Load
{
    ZirTest::CFakeConsole console;
    // main sizes this to the number of servers before the first wait. RunIDs count from 1, so
    // RunID 1 is at index 0. It holds 0 or 1, which RunningCount relies on.
    std::vector<char> running;   // by RunID - 1, as the console last saw it

    // Reads status packets until pred holds; false after timeoutMs.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
    {
        // The deadline covers the whole wait and not each packet: with 10000 ms given and 3000 ms
        // used up by earlier packets, the next Receive gets 7000. A steady flow of packets
        // therefore cannot stretch the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        ZirTest::WirePacket p;
        while (!pred())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !console.Receive(p, static_cast<int>(left)))
                return false;
            if (p.Cmd() != CMD_PROCESS_STATUS)
                continue;
            // Each record is taken in, not just that of the server being waited for, so the
            // picture stays right for later waits. The range check keeps RunID 0, or one above the
            // number of servers, from indexing outside the vector.
            for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
                if (s.dwRunID >= 1 && s.dwRunID <= running.size())
                    running[s.dwRunID - 1] = (s.dwProcessFlags & ProcessStatus::RunningFlag) != 0;
        }
        return true;
    }
    std::size_t RunningCount() const { return static_cast<std::size_t>(std::count(running.begin(), running.end(), 1)); }
};

// Takes the times by value because it sorts them. With an even number of rounds the median is the
// upper of the two middle values: for 20 rounds it is ms[10], the eleventh smallest.
void Print(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return;
    std::printf("  %-44s median %7.2f ms, max %7.2f ms (%zu rounds)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}
} // namespace

int main(int argc, char** argv)
{
    int servers = 200;
    int rounds = 20;
    int restSeconds = 10;
    bool cgroups = false;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        // A value that is no number becomes 0 here, which the v > 0 tests below turn into the
        // usage message. For --cgroups the number is not used, and a word other than on or off
        // ends in the usage message too.
        const int v = std::atoi(argv[i + 1]);
        if (a == "--cgroups" && (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0))
            cgroups = std::strcmp(argv[i + 1], "on") == 0;
        else if (a == "--servers" && v > 0 && v <= 2000)
            servers = v;
        else if (a == "--rounds" && v > 0)
            rounds = v;
        else if (a == "--rest-seconds" && v > 0)
            restSeconds = v;
        else
        {
            std::fprintf(stderr, "usage: zir_bailiff_load [--servers N (1-2000)] [--rounds R] [--rest-seconds S] "
                         "[--cgroups on|off]\n");
            return 2;
        }
    }
    // The castellan and bailiff binaries are expected beside this program, whatever directory it
    // is started from.
    const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ZirTest::TempDir dir;
    const std::filesystem::path castellanDir = dir.Path() / "castellan";
    const std::filesystem::path agentDir = dir.Path() / "agent";
    const std::filesystem::path serverDir = dir.Path() / "server";
    std::filesystem::create_directories(castellanDir);
    std::filesystem::create_directories(agentDir);
    std::filesystem::create_directories(serverDir);
    // The tiny program: sleep, which ends at once on SIGTERM.
    std::filesystem::create_symlink("/bin/sleep", serverDir / "tiny");
    {
        // The database is filled in a block of its own, so that db and users are gone before
        // castellan is started on the same directory.
        CCastellanDB db;
        if (!db.Initialize((castellanDir / "CastellanDB.dat").c_str()))
            return 1;
        CSQLite& sql = db.GetSQLite();
        // One transaction holds all the inserts, so SQLite does not commit each of up to 2000 run
        // infos separately. The && chain stops at the first failure, and then COMMIT is not
        // reached.
        bool ok = sql.ExecuteQuery("BEGIN") &&
                  sql.ExecuteBound("INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)",
                       {static_cast<int>(ZirTest::AddressValue(Machine))}, {"Load"}) &&
                  sql.ExecuteBound("INSERT INTO TblRunPath (PathID, RunPath) VALUES (1, ?)", {}, {(serverDir / "tiny").string()}) &&
                  sql.ExecuteBound("INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (1, '3600')", {}, {});
        // The RunIDs run from 1 to servers without a gap, which is what lets Load use RunID - 1 as
        // an index. All of them share the one path and the one option, so each server is "tiny
        // 3600", a sleep of an hour that outlasts an ordinary run.
        for (int id = 1; ok && id <= servers; ++id)
            ok = sql.ExecuteBound("INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, 1, 1, ?)",
                      {id, static_cast<int>(ZirTest::AddressValue(Machine))}, {});
        ok = ok && sql.ExecuteQuery("COMMIT");
        CToolUserManager users(db);
        UserInfo master = ZirTest::MakeUserInfo("master", "bench-pass", "Bench", ZirTest::AddressValue("127.0.0.1"), MASTER);
        if (!ok || !users.AddUser(master))
        {
            std::fprintf(stderr, "zir_bailiff_load: the installation cannot be made\n");
            return 1;
        }
    }
    ZirTest::WriteFile(castellanDir / "ZirSetupServerGroup.ini", "[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\n");

    const std::string runtime = (dir.Path() / "rt").string();
    ZirTest::CServerProcess castellan;
    std::size_t end = 0;
    // Port 0 lets the system pick free ports, so they have to be read from castellan's output. The
    // second wait, for a newline after the match, makes sure the whole line is there before it is
    // parsed.
    if (!castellan.Start(bin + "/castellan", {"--headless", "--console-port", "0", "--agent-port", "0", "--stat-port", "1"},
                         castellanDir, {"ZIR_RUNTIME_DIR=" + runtime}) ||
        !castellan.WaitForOutput("castellan ports: console=", 15000, 0, &end) ||
        !castellan.WaitForOutput("\n", 2000, end))
    {
        std::fprintf(stderr, "zir_bailiff_load: castellan did not start:\n%s\n", castellan.Output().c_str());
        return 1;
    }
    unsigned consolePort = 0;
    unsigned agentPort = 0;
    // The end offset lies just past the matched text, so its length is taken off again to parse
    // from the start of the line. With the 25 characters matched at offset 40, end is 65 and
    // parsing starts at 40.
    std::sscanf(castellan.Output().c_str() + end - std::strlen("castellan ports: console="), "castellan ports: console=%u agent=%u",
                &consolePort, &agentPort);
    // Declared before agent, so it is destroyed after it on every return from here on: the subtree
    // cannot be removed while processes are still in it.
    std::unique_ptr<CBenchCgroupRoot> cgroupRoot;
    if (cgroups)
    {
        cgroupRoot = std::make_unique<CBenchCgroupRoot>();
        if (cgroupRoot->Path().empty())
        {
            std::fprintf(stderr, "zir_bailiff_load: no cgroup subtree can be made here (run as root on a machine with "
                         "cgroup v2), or give --cgroups off\n");
            return 1;
        }
    }
    ZirTest::CServerProcess agent;
    if (!agent.Start(bin + "/bailiff",
                     {"--castellan", "127.0.0.1:" + std::to_string(agentPort), "--bind", Machine, "--set",
                      "QuitGraceMs=5000", "--set", "CgroupRoot=" + (cgroupRoot ? cgroupRoot->Path() : std::string("off"))},
                     agentDir, {"ZIR_RUNTIME_DIR=" + runtime + "/agent"}))
        return 1;

    Load load;
    load.running.assign(static_cast<std::size_t>(servers), 0);
    if (!load.console.Connect(static_cast<unsigned short>(consolePort)) || load.console.Login("master", "bench-pass") != 0 ||
        !load.console.SendUser(CMD_REQUEST_PROMOTE, ZirTest::MakeUserInfo("master")))
    {
        std::fprintf(stderr, "zir_bailiff_load: the console cannot log in\n");
        return 1;
    }
    // The agent is there once its first full status has arrived.
    std::set<std::uint32_t> seen;
    ZirTest::WirePacket p;
    const auto ready = Clock::now() + std::chrono::seconds(15);
    // A set, because a RunID may be reported more than once and must count once. Receive returning
    // false also ends the loop, and the size check after it then decides.
    while (seen.size() < static_cast<std::size_t>(servers) && Clock::now() < ready && load.console.Receive(p, 1000))
        if (p.Cmd() == CMD_PROCESS_STATUS)
            for (const ProcessStatus& s : p.DataRecords<ProcessStatus>())
                seen.insert(s.dwRunID);
    if (seen.size() < static_cast<std::size_t>(servers))
    {
        std::fprintf(stderr, "zir_bailiff_load: the agent did not report its %d run infos\n", servers);
        return 1;
    }

    std::printf("zir_bailiff_load: one bailiff, %d run infos of a tiny program (sleep), castellan and a console on "
                "loopback; servers in %s\n", servers, cgroups ? "cgroups of their own" : "process groups");
    std::vector<double> startOne;
    std::vector<double> stopOne;
    for (int r = 0; r < rounds; ++r)
    {
        // The rounds go through the servers in turn: with 3 servers, rounds 0 to 3 use RunIDs 1,
        // 2, 3 and 1. Each server is seen stopped again before the next round, so one at a time is
        // running.
        const std::uint32_t id = static_cast<std::uint32_t>(r % servers + 1);
        // The clock starts before the command is sent, so the time includes the send, the work of
        // castellan and bailiff, and the way back of the status.
        auto t0 = Clock::now();
        load.console.SendManage(CMD_RUN_PROCESS, id);
        if (!load.WaitUntil([&] { return load.running[id - 1] == 1; }, 10000))
            return 1;
        startOne.push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        load.console.SendManage(CMD_QUIT_PROCESS, id);
        if (!load.WaitUntil([&] { return load.running[id - 1] == 0; }, 10000))
            return 1;
        stopOne.push_back(Ms(Clock::now() - t0));
    }
    Print("one server: start command -> running", startOne);
    Print("one server: shut-down command -> stopped", stopOne);

    auto t0 = Clock::now();
    load.console.SendManage(CMD_RUN_PROCESS, ALL_RUN_ID);
    if (!load.WaitUntil([&] { return load.RunningCount() == static_cast<std::size_t>(servers); }, 60000))
    {
        std::fprintf(stderr, "zir_bailiff_load: only %zu of %d servers were seen running\n", load.RunningCount(), servers);
        return 1;
    }
    std::printf("  %-44s %7.1f ms\n", ("all " + std::to_string(servers) + ": start command -> all running").c_str(),
                Ms(Clock::now() - t0));

    const double cpuBefore = ZirTest::CpuSeconds(agent.Pid());
    const auto restStart = Clock::now();
    // A condition that does not come true makes this a timed wait that still reads the status
    // packets, so they do not pile up unread. It can end early if Receive fails, so the wall time
    // is measured and not taken from restSeconds.
    load.WaitUntil([] { return false; }, restSeconds * 1000);
    const double restCpu = ZirTest::CpuSeconds(agent.Pid()) - cpuBefore;
    const double restWall = std::chrono::duration<double>(Clock::now() - restStart).count();
    // CPU time over wall time: 0.05 s of CPU in 10 s is 0.5 % of one core.
    std::printf("  %-44s %7.3f %% of one core (%.2f s CPU in %.1f s)\n", "agent at rest, all servers running",
                100.0 * restCpu / restWall, restCpu, restWall);

    t0 = Clock::now();
    load.console.SendManage(CMD_QUIT_PROCESS, ALL_RUN_ID);
    if (!load.WaitUntil([&] { return load.RunningCount() == 0; }, 60000))
    {
        std::fprintf(stderr, "zir_bailiff_load: %zu servers still seen running\n", load.RunningCount());
        return 1;
    }
    std::printf("  %-44s %7.1f ms\n", ("all " + std::to_string(servers) + ": shut-down command -> all stopped").c_str(),
                Ms(Clock::now() - t0));

    // The agent goes first, while castellan is still up. Castellan is then asked to leave through
    // its command input, and killed if it has not done so within 10 seconds.
    agent.Stop(SIGTERM, 10000);
    castellan.WriteLine("exit");
    if (!castellan.WaitExit(10000))
        castellan.Stop(SIGKILL, 5000);
    return 0;
}
