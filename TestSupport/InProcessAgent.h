#pragma once
// For tests: the agent in the test's own process on a settable clock, with a stand-in castellan on
// loopback that hands it run infos and commands. The test drives the agent pass by pass
// (RunUntil) and moves the clock itself, so restarts, back-off, grace times and samples are tested
// without waiting for them. The agent's processes are real. One thread (the test's).

#include "Bailiff/Core/Bailiff.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestClock.h"
#include "TestSupport/WireCodec.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <cstdlib>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace BailiffTest
{
// Listens on loopback, takes the agent's connection, sends it wrapped manage packets and reads
// away whatever the agent sends.
class CStandInCastellan
{
public:
    CStandInCastellan() { m_listen = ZirTest::ListenOnLoopback(m_port); }
    ~CStandInCastellan()
    {
        if (m_peer >= 0)
            close(m_peer);
        if (m_listen >= 0)
            close(m_listen);
    }
    CStandInCastellan(const CStandInCastellan&) = delete;
    CStandInCastellan& operator=(const CStandInCastellan&) = delete;

    unsigned short Port() const { return m_port; }
    bool Connected() const { return m_peer >= 0; }
    // castellan goes away: the connection and the listener close (the agent's retries are refused).
    void Close()
    {
        if (m_peer >= 0)
            close(m_peer);
        if (m_listen >= 0)
            close(m_listen);
        m_peer = m_listen = -1;
    }
    // Takes a waiting connection, without waiting for one.
    bool TryAccept()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (m_peer >= 0 || m_listen < 0 || poll(&p, 1, 0) != 1)
            return m_peer >= 0;
        m_peer = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer >= 0;
    }
    bool SendManage(std::uint8_t cmd, std::uint32_t runID, std::uint16_t subCommand = 0, const std::string& data = {})
    {
        std::string packet = ZirTest::BuildManagePacket(cmd, runID, data.data(), data.size(), subCommand);
        if (!PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, 0))
            return false;
        Drain();
        return send(m_peer, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }
    bool SendRunInfos(const std::vector<ServerManage::RunInfo>& infos)
    {
        using namespace ServerManage;
        std::string records(infos.size() * sizeof(RunInfo), '\0');
        std::memcpy(records.data(), infos.data(), records.size());
        return SendManage(CMD_RUN_INFO, 0, RUN_INFO_START) && SendManage(CMD_RUN_INFO, 0, RUN_INFO_RECORDS, records) &&
               SendManage(CMD_RUN_INFO, 0, RUN_INFO_FINISH);
    }
    // Reads what the agent sent; its packets are kept, unwrapped, in Received().
    void Drain()
    {
        char chunk[65536];
        ssize_t n;
        while (m_peer >= 0 && (n = recv(m_peer, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            m_stream.append(chunk, static_cast<std::size_t>(n));
        ZirTest::CCollectingSink<CReceived, std::vector<CReceived>> sink(m_received);
        std::size_t consumed = 0;
        (void)PacketWrap::UnwrapStream(m_stream.data(), m_stream.size(), consumed, sink);
        m_stream.erase(0, consumed);
    }
    // One packet from the agent, unwrapped.
    struct CReceived
    {
        std::string bytes;
        std::uint8_t Cmd() const { return reinterpret_cast<const PacketHeader*>(bytes.data())->Cmd; }
        const ServerManage::ManagePacket& Manage() const
        {
            return *reinterpret_cast<const ServerManage::ManagePacket*>(bytes.data());
        }
    };
    const std::vector<CReceived>& Received() const { return m_received; }
    std::size_t ReceivedCount(std::uint8_t cmd) const
    {
        std::size_t n = 0;
        for (const CReceived& p : m_received)
            n += p.Cmd() == cmd;
        return n;
    }

private:
    int m_listen = -1;
    int m_peer = -1;
    unsigned short m_port = 0;
    std::string m_stream;
    std::vector<CReceived> m_received;
};

// A cgroup subtree of the test's own (zir-test-<name>-<pid>) at the top of the unified
// hierarchy, for CgroupRoot; removed when the object goes, with the v1 directories the agent made
// for it and whatever still runs in them. SkipReason() is not empty where cgroups cannot be
// written (no cgroup v2, not root).
class CTestCgroupRoot
{
public:
    explicit CTestCgroupRoot(const std::string& name)
    {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        std::string unified;
        while (std::getline(mounts, line))
        {
            const std::size_t dash = line.find(" - cgroup2 ");
            if (dash == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string id, parent, device, root;
            fields >> id >> parent >> device >> root >> unified;
            break;
        }
        if (unified.empty())
        {
            m_skip = "no cgroup v2 hierarchy is mounted";
            return;
        }
        m_name = "zir-test-" + name + "-" + std::to_string(getpid());
        m_path = unified + "/" + m_name;
        if (mkdir(m_path.c_str(), 0755) != 0)
            m_skip = "cannot make the test's cgroup " + m_path + ": " + std::strerror(errno);
    }
    ~CTestCgroupRoot()
    {
        if (!m_skip.empty())
            return;
        RemoveTree(m_path, true);
        // The v1 directories the agent made: <own v1 cgroup>/<name>.
        std::ifstream own("/proc/self/cgroup");
        std::string line;
        while (std::getline(own, line))
        {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            for (const char* controller : {"memory", "cpuacct", "cpu", "pids"})
                if (controllers == controller)
                {
                    const std::string relative = line.substr(second + 1);
                    RemoveTree("/sys/fs/cgroup/" + controllers + (relative == "/" ? "" : relative) + "/" + m_name, false);
                }
        }
    }
    CTestCgroupRoot(const CTestCgroupRoot&) = delete;
    CTestCgroupRoot& operator=(const CTestCgroupRoot&) = delete;

    const std::string& SkipReason() const { return m_skip; }
    const std::string& Path() const { return m_path; }
    std::string RunPath(std::uint32_t runID) const { return m_path + "/run-" + std::to_string(runID); }
    std::vector<pid_t> Processes(std::uint32_t runID) const
    {
        std::vector<pid_t> pids;
        std::ifstream file(RunPath(runID) + "/cgroup.procs");
        for (long pid = 0; file >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }

private:
    static void RemoveTree(const std::string& dir, bool unified)
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.is_directory())
            {
                if (unified)
                {
                    std::ofstream(entry.path() / "cgroup.kill") << "1";
                    for (int i = 0; i < 100 && ZirTest::ReadFile(entry.path() / "cgroup.events").find("populated 1") !=
                                                   std::string::npos; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                RemoveTree(entry.path().string(), unified);
            }
        (void)rmdir(dir.c_str());
    }

    std::string m_skip;
    std::string m_name;
    std::string m_path;
};

// Whether a process still lives (a zombie does not count).
inline bool Alive(pid_t pid)
{
    const std::string stat = ZirTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return !stat.empty() && !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

inline ServerManage::RunInfo MakeRunInfo(std::uint32_t runID, const std::string& path, const std::string& option = "")
{
    ServerManage::RunInfo info{};
    info.dwRunID = runID;
    std::snprintf(info.szPath, sizeof(info.szPath), "%s", path.c_str());
    std::snprintf(info.szOption, sizeof(info.szOption), "%s", option.c_str());
    return info;
}

// A shell script in the test's working directory; its absolute path.
inline std::string Script(const std::string& name, const std::string& text)
{
    const std::filesystem::path path = std::filesystem::current_path() / name;
    ZirTest::WriteFile(path, text);
    return path.string();
}

inline CBailiff::StatusRest RestOf(const ServerManage::ProcessStatus& s)
{
    CBailiff::StatusRest rest{};
    std::memcpy(&rest, s.rest, sizeof(rest));
    return rest;
}

// The agent under test, connected to its stand-in castellan, with the run infos given. Its
// working directory (output files, RunID logs) is the test process's; its runtime directory a
// fresh one.
class CInProcessAgent
{
public:
    explicit CInProcessAgent(const std::vector<std::string>& settings = {}) : m_clock(100000), m_scoped(m_clock)
    {
        setenv("ZIR_RUNTIME_DIR", m_runtime.Path().c_str(), 1);
        m_settings.castellanIP = "127.0.0.1";
        m_settings.castellanPort = m_castellan.Port();
        m_settings.statusIntervalMs = 3000;
        for (const std::string& s : settings)
        {
            const std::size_t equals = s.find('=');
            std::string error;
            if (!m_settings.Set(s.substr(0, equals), s.substr(equals + 1), &error))
                m_openError = error;
        }
    }
    ~CInProcessAgent()
    {
        // What a failed test left running under the agent is killed (StopAgent leaves it).
        if (m_agent)
            for (std::uint32_t id : m_given)
                if (const pid_t pid = static_cast<pid_t>(Rest(id).processID); pid > 0)
                {
                    (void)kill(-pid, SIGKILL);
                    (void)kill(pid, SIGKILL);
                }
        m_agent.reset();
        unsetenv("ZIR_RUNTIME_DIR");
    }

    // Opens the agent and lets it connect; empty when it did, else what failed.
    std::string Open()
    {
        if (!m_openError.empty())
            return m_openError;
        m_agent = std::make_unique<CBailiff>(m_settings);
        std::string error;
        if (!m_agent->Open(&error))
            return error;
        if (!RunUntil([&] { return m_castellan.TryAccept(); }))
            return "the agent did not connect";
        return {};
    }
    bool Give(const std::vector<ServerManage::RunInfo>& infos)
    {
        for (const ServerManage::RunInfo& info : infos)
            m_given.push_back(info.dwRunID);
        return m_castellan.SendRunInfos(infos) &&
               RunUntil([&] { return !StateIs(infos.front().dwRunID, CBailiff::RunState::Unknown); });
    }
    bool Command(std::uint8_t cmd, std::uint32_t runID) { return m_castellan.SendManage(cmd, runID); }

    // Passes of the loop until done() holds or realMs of real time went by; the settable clock
    // moves only when the test moves it.
    bool RunUntil(const std::function<bool()>& done, int realMs = 8000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline || (m_agent && !m_agent->RunOnce(5)))
                return done();
            m_castellan.Drain();
        }
        return true;
    }
    // Passes of the loop for realMs of real time (to show that nothing happens meanwhile).
    void RunFor(int realMs)
    {
        (void)RunUntil([] { return false; }, realMs);
    }
    // count passes that wait for nothing: the agent's due timers run at the start of each, so
    // after the clock was moved, what is not done after two passes is not due.
    void RunPasses(int count = 2)
    {
        for (int i = 0; i < count && m_agent && m_agent->RunOnce(0); ++i)
            m_castellan.Drain();
    }

    // Ends the agent (as a stopped agent does, it leaves its servers running); the stand-in
    // castellan stays.
    void StopAgent() { m_agent.reset(); }

    CBailiff::StatusRest Rest(std::uint32_t runID) const { return RestOf(m_agent->StatusOf(runID)); }
    CBailiff::RunState State(std::uint32_t runID) const { return static_cast<CBailiff::RunState>(Rest(runID).state); }
    bool StateIs(std::uint32_t runID, CBailiff::RunState state) const { return State(runID) == state; }
    // Stopped after a start (it has an exit status).
    bool Ended(std::uint32_t runID) const
    {
        return StateIs(runID, CBailiff::RunState::Stopped) && Rest(runID).lastExit != 0xFFFFFFFFu;
    }
    std::string Output(std::uint32_t runID) const
    {
        return ZirTest::ReadFile(std::filesystem::current_path() / ProgramBaseName() /
                                 ("RunID-" + std::to_string(runID) + ".log"));
    }

    ZirTest::CTestClock& Clock() { return m_clock; }
    CBailiff& Agent() { return *m_agent; }
    CStandInCastellan& Castellan() { return m_castellan; }

private:
    ZirTest::CTestClock m_clock;
    ZirTest::ScopedClock m_scoped;
    ZirTest::TempDir m_runtime;
    CStandInCastellan m_castellan;
    CBailiffSettings m_settings;
    std::string m_openError;
    std::unique_ptr<CBailiff> m_agent;
    std::vector<std::uint32_t> m_given;   // RunIDs of the run infos given
};
} // namespace BailiffTest
