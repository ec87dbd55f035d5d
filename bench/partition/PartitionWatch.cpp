// zir_partition_watch: the console side of scripts/partition-check. Logs in to castellan with the
// console's own core (what steward runs under its windows), starts every server of the farm, then
// cuts links with the commands it is given and measures what the console shows: how long after a
// cut the machine's servers show as without agent, how long after the heal fresh states arrive,
// which code a command gets during a cut, whether a command after a cut longer than TCP's
// give-up time is carried out, and whether any server was started twice or lost. Prints one line
// per figure and exits 0 only when every goal was met.
//
//   zir_partition_watch --host A --port N --id ID --dir D --cut CMD --heal CMD < password
//
// CMD is a shell command in which %ADDRS% stands for the cut machines' addresses, comma
// separated (the check passes nftables set commands). The bind file for RunIDs 1..255 is written
// into D, which must exist: RunID n is the game server of zone n, channel 0 (run option
// "-C 0 -Z n"). Bounded: every wait has a time-out.

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientNet/NetworkAddress.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/Core/StewardApp.h"
#include "ZirVersion.h"

using namespace ServerManage;
using Clock = std::chrono::steady_clock;

namespace
{
const char* Usage = "usage: zir_partition_watch --host A --port N --id ID --dir D --cut CMD --heal CMD < password\n";

constexpr std::uint32_t MaxRunID = 255;
constexpr auto GoneGoal = std::chrono::seconds(10);     // a cut-off bailiff shows as gone
constexpr auto FreshGoal = std::chrono::seconds(5);     // fresh states after the heal
constexpr auto ShortCut = std::chrono::seconds(15);
constexpr auto LongCut = std::chrono::seconds(25);      // past castellan's 20 s and bailiff's give-up

// The game server of zone runID, channel 0, group 1: the farm's run options name that place.
std::uint32_t ServerOf(std::uint32_t runID)
{
    return ServerID::Make(2, 1, 0, runID);
}

// Report lines, kept for the refusals they tell.
class CLinePoster : public IStewardMessagePoster
{
public:
    void PostStewardMessage(StewardWindow, CStewardMessage message) override
    {
        if (message.m_id == EStewardMessage::ReportMessage)
            m_lines.push_back(message.m_text.c_str());
        if (message.m_id == EStewardMessage::OpenLoginDialog)
            ++m_loginDialogs;
    }
    std::vector<std::string> m_lines;
    int m_loginDialogs = 0;
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class CWatch
{
public:
    CWatch(CStewardApp& app, CLinePoster& poster, std::string cut, std::string heal)
        : m_app(app), m_poster(poster), m_cut(std::move(cut)), m_heal(std::move(heal))
    {
    }

    // Network passes every 20 ms until pred holds; false at the time-out.
    bool PumpUntil(const std::function<bool()>& pred, Clock::duration timeout)
    {
        const auto end = Clock::now() + timeout;
        for (;;)
        {
            m_app.HandleNetwork();
            if (pred())
                return true;
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void PumpFor(Clock::duration d)
    {
        (void)PumpUntil([] { return false; }, d);
    }

    const ProcessStatus* StatusOf(std::uint32_t runID)
    {
        return m_app.GetConsoleStore().FindProcessStatus(ServerOf(runID));
    }
    bool Running(std::uint32_t runID)
    {
        const ProcessStatus* s = StatusOf(runID);
        return s != nullptr && (s->dwProcessFlags & ProcessStatus::RunningFlag);
    }
    std::uint32_t PidOf(std::uint32_t runID)
    {
        const ProcessStatus* s = StatusOf(runID);
        std::uint32_t pid = 0;
        if (s != nullptr)
            std::memcpy(&pid, s->rest, sizeof(pid));
        return pid;
    }
    bool AllRunning(const std::vector<std::uint32_t>& runIDs)
    {
        return std::all_of(runIDs.begin(), runIDs.end(), [this](std::uint32_t r) { return Running(r); });
    }
    bool NoneRunning(const std::vector<std::uint32_t>& runIDs)
    {
        return std::none_of(runIDs.begin(), runIDs.end(), [this](std::uint32_t r) { return Running(r); });
    }

    bool Run(const std::string& pattern, const std::vector<std::string>& machines)
    {
        std::string list;
        for (const std::string& m : machines)
            list += (list.empty() ? "" : ", ") + m;
        std::string command = pattern;
        for (std::size_t at; (at = command.find("%ADDRS%")) != std::string::npos;)
            command.replace(at, 7, list);
        const int status = std::system(command.c_str());
        if (status != 0)
            std::fprintf(stderr, "zir_partition_watch: '%s' failed (status %d)\n", command.c_str(), status);
        return status == 0;
    }
    bool Cut(const std::vector<std::string>& machines) { return Run(m_cut, machines); }
    bool Heal(const std::vector<std::string>& machines) { return Run(m_heal, machines); }

    // Sends a command and waits for castellan's refusal line; the code it names, or 0 when none
    // came within the wait (the command was relayed).
    int CommandCode(std::uint8_t command, std::uint32_t runID)
    {
        const std::size_t from = m_poster.m_lines.size();
        const std::string server = "RunID " + std::to_string(runID);
        if (!m_app.SendServerCommand(command, runID, server))
            return -1;
        int code = 0;
        (void)PumpUntil(
            [&] {
                for (std::size_t i = from; i < m_poster.m_lines.size(); ++i)
                {
                    const std::string& line = m_poster.m_lines[i];
                    const std::size_t at = line.find(" not carried out - error ");
                    if (line.find(server) != std::string::npos && at != std::string::npos)
                    {
                        code = std::atoi(line.c_str() + at + 25);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(2));
        return code;
    }

private:
    CStewardApp& m_app;
    CLinePoster& m_poster;
    std::string m_cut;
    std::string m_heal;
};

struct CFigures
{
    bool ok = true;
    void Check(bool met, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

void CFigures::Check(bool met, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::printf("%s ", met ? "ok  " : "FAIL");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    ok = ok && met;
}
} // namespace

int main(int argc, char** argv)
{
    std::string host, id, dir, cut, heal;
    int port = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help")
        {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version")
        {
            std::printf("zir_partition_watch %s\n", ZIR_VERSION_STRING);
            return 0;
        }
        if (!hasValue)
        {
            std::fprintf(stderr, "zir_partition_watch: unknown or incomplete option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--host")
            host = value;
        else if (arg == "--port")
            port = std::atoi(value.c_str());
        else if (arg == "--id")
            id = value;
        else if (arg == "--dir")
            dir = value;
        else if (arg == "--cut")
            cut = value;
        else if (arg == "--heal")
            heal = value;
        else
        {
            std::fprintf(stderr, "zir_partition_watch: unknown option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
    }
    std::string password;
    if (host.empty() || port <= 0 || id.empty() || dir.empty() || cut.empty() || heal.empty() ||
        !std::getline(std::cin, password))
    {
        std::fprintf(stderr, "zir_partition_watch: every option and the password on standard input are needed\n%s",
                     Usage);
        return 2;
    }

    CStewardFiles files;
    files.m_connection = dir + "/ZirSetupSteward.ini";
    files.m_serverGroup = dir + "/ZirSetupServerGroup.ini";
    files.m_bind = dir + "/ZirSetupBindServerID.ini";
    {
        CBindServerID binds(files.m_bind.c_str());
        for (std::uint32_t r = 1; r <= MaxRunID; ++r)
            (void)binds.Bind(r, ServerOf(r));
        if (!binds.Save())
        {
            std::fprintf(stderr, "zir_partition_watch: cannot write %s\n", files.m_bind.c_str());
            return 1;
        }
    }
    CLinePoster poster;
    CStewardApp app(poster, files);
    int view = 0, frame = 0;
    app.RegisterWindow(STEWARD_MAIN_VIEW, &view);
    app.SetMainFrame(&frame);
    CWatch watch(app, poster, cut, heal);

    if (!app.ConnectTo(host.c_str(), port) || !watch.PumpUntil([&] { return poster.m_loginDialogs > 0; }, std::chrono::seconds(5)) ||
        app.SendLogin(id.c_str(), password.c_str()) != CStewardApp::ELoginResult::Sent ||
        !watch.PumpUntil([&] { return app.IsLoggedIn(); }, std::chrono::seconds(10)) || !app.RequestManagerRights() ||
        !watch.PumpUntil([&] { return app.IsManager(); }, std::chrono::seconds(5)))
    {
        std::fprintf(stderr, "zir_partition_watch: could not log in to castellan at %s:%d as %s with manager rights\n",
                     host.c_str(), port, id.c_str());
        for (const std::string& line : poster.m_lines)
            std::fprintf(stderr, "  console: %s\n", line.c_str());
        return 1;
    }

    // The farm as castellan describes it: machines and their RunIDs.
    std::map<std::string, std::vector<std::uint32_t>> farm;
    std::vector<std::uint32_t> all;
    for (const auto& [runID, info] : app.GetConsoleStore().GetRunInfos())
    {
        farm[ClientNet::DottedAddress(info.dwServerIP)].push_back(runID);
        all.push_back(runID);
    }
    if (farm.size() < 2 || all.empty() || all.back() > MaxRunID)
    {
        std::fprintf(stderr, "zir_partition_watch: the farm needs at least two machines and RunIDs up to %u\n", MaxRunID);
        return 1;
    }
    std::vector<std::string> machines;
    for (const auto& [machine, runIDs] : farm)
        machines.push_back(machine);
    std::printf("farm: %zu machines, %zu servers\n", farm.size(), all.size());

    // Every server starts once; the PIDs tell later whether one was started again.
    (void)app.SendServerCommand(CMD_RUN_PROCESS, ALL_RUN_ID, "every server");
    if (!watch.PumpUntil([&] { return watch.AllRunning(all); }, std::chrono::seconds(30)))
    {
        std::fprintf(stderr, "zir_partition_watch: not every server was running 30 s after the start\n");
        return 1;
    }
    std::map<std::uint32_t, std::uint32_t> pids;
    for (std::uint32_t r : all)
        pids[r] = watch.PidOf(r);
    watch.PumpFor(std::chrono::seconds(13)); // the agents' rhythm is known to castellan by now
    CFigures figures;

    // 1. One agent cut off: its servers show as gone, the others stay; a command for it gets
    //    code 1 and is never carried out later; fresh states follow the heal.
    {
        const std::string machine = machines.front();
        const std::vector<std::uint32_t>& runIDs = farm[machine];
        std::vector<std::uint32_t> others;
        for (std::uint32_t r : all)
            if (std::find(runIDs.begin(), runIDs.end(), r) == runIDs.end())
                others.push_back(r);
        const auto cutAt = Clock::now();
        if (!watch.Cut({machine}))
            return 1;
        bool othersKept = true;
        const bool gone = watch.PumpUntil(
            [&] {
                othersKept = othersKept && watch.AllRunning(others);
                return watch.NoneRunning(runIDs);
            },
            std::chrono::seconds(40));
        const auto goneAfter = Clock::now() - cutAt;
        figures.Check(gone && goneAfter <= GoneGoal, "one agent cut: its servers shown gone after %.1f s (goal <= 10 s)",
                      Seconds(goneAfter));
        figures.Check(othersKept, "one agent cut: the other machines' servers stayed running");
        const int code = watch.CommandCode(CMD_QUIT_PROCESS, runIDs.front());
        figures.Check(code == ERROR_NO_AGENT, "command during a cut: answered %d (goal 1, never 0)", code);
        watch.PumpFor(ShortCut - (Clock::now() - cutAt));
        const auto healAt = Clock::now();
        if (!watch.Heal({machine}))
            return 1;
        const bool fresh = watch.PumpUntil([&] { return watch.AllRunning(runIDs); }, std::chrono::seconds(30));
        const auto freshAfter = Clock::now() - healAt;
        figures.Check(fresh && freshAfter <= FreshGoal, "one agent healed: fresh states after %.1f s (goal <= 5 s)",
                      Seconds(freshAfter));
        watch.PumpFor(std::chrono::seconds(3));
        figures.Check(watch.Running(runIDs.front()) && watch.PidOf(runIDs.front()) == pids[runIDs.front()],
                      "the command refused during the cut was not carried out after the heal");
    }

    // 2. castellan cut off from every agent.
    {
        watch.PumpFor(std::chrono::seconds(13)); // the healed agent's rhythm is known again
        const auto cutAt = Clock::now();
        if (!watch.Cut(machines))
            return 1;
        const bool gone = watch.PumpUntil([&] { return watch.NoneRunning(all); }, std::chrono::seconds(40));
        const auto goneAfter = Clock::now() - cutAt;
        figures.Check(gone && goneAfter <= GoneGoal, "all agents cut: every server shown gone after %.1f s (goal <= 10 s)",
                      Seconds(goneAfter));
        watch.PumpFor(ShortCut - (Clock::now() - cutAt));
        const auto healAt = Clock::now();
        if (!watch.Heal(machines))
            return 1;
        const bool fresh = watch.PumpUntil([&] { return watch.AllRunning(all); }, std::chrono::seconds(30));
        const auto freshAfter = Clock::now() - healAt;
        figures.Check(fresh && freshAfter <= FreshGoal, "all agents healed: fresh states after %.1f s (goal <= 5 s)",
                      Seconds(freshAfter));
    }

    // 3. A cut longer than TCP's give-up time on either side: after the heal the machine's new
    //    session is the one commands reach.
    std::uint32_t restarted = 0;
    {
        const std::string machine = machines.back();
        const std::vector<std::uint32_t>& runIDs = farm[machine];
        const auto cutAt = Clock::now();
        if (!watch.Cut({machine}))
            return 1;
        (void)watch.PumpUntil([&] { return watch.NoneRunning(runIDs); }, std::chrono::seconds(40));
        watch.PumpFor(LongCut - (Clock::now() - cutAt));
        const auto healAt = Clock::now();
        if (!watch.Heal({machine}))
            return 1;
        const bool fresh = watch.PumpUntil([&] { return watch.AllRunning(runIDs); }, std::chrono::seconds(30));
        const auto freshAfter = Clock::now() - healAt;
        figures.Check(fresh && freshAfter <= FreshGoal, "%.0f s cut healed: fresh states after %.1f s (goal <= 5 s)",
                      Seconds(LongCut), Seconds(freshAfter));
        restarted = runIDs.front();
        const auto sentAt = Clock::now();
        const int code = watch.CommandCode(CMD_QUIT_PROCESS, restarted);
        const bool stopped = watch.PumpUntil([&] { return !watch.Running(restarted); }, std::chrono::seconds(20));
        figures.Check(code == ERROR_NONE && stopped,
                      "after the long cut: a shutdown answered %d and carried out in %.1f s", code,
                      Seconds(Clock::now() - sentAt));
        (void)watch.CommandCode(CMD_RUN_PROCESS, restarted);
        (void)watch.PumpUntil([&] { return watch.Running(restarted); }, std::chrono::seconds(20));
    }

    // Nothing started twice, nothing lost.
    watch.PumpFor(std::chrono::seconds(4));
    int twice = 0, lost = 0;
    for (std::uint32_t r : all)
    {
        if (!watch.Running(r))
            ++lost;
        else if (r != restarted && watch.PidOf(r) != pids[r])
            ++twice;
    }
    figures.Check(twice == 0 && lost == 0, "servers started twice: %d, lost: %d (goal 0 and 0)", twice, lost);
    std::printf("%s\n", figures.ok ? "partition check passed" : "partition check FAILED");
    return figures.ok ? 0 : 1;
}
