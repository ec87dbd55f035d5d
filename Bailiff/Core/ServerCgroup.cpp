/*
 * Works on a run's cgroup by reading and writing the small control files in its directories. Most
 * operations try the file of the unified hierarchy first and turn to the v1 directory only when
 * that fails, so a missing controller shows up as a failed read or write and needs no separate
 * probing. Processes() is the base for signalling, killing and the figures, and each call reads
 * the list anew. The one lasting resource is the descriptor of cgroup.events, opened in the
 * constructor and closed in the destructor.
 */
#include "Bailiff/Core/ServerCgroup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool Exists(const std::string& path)
{
    struct stat info = {};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Opens without O_CREAT, so a control file that does not exist gives false; ApplyLimits relies on
// that to find out which controllers are there. The value has to go out in a single write, and a
// short one counts as failure.
bool WriteText(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The value of "key N" in a flat-keyed file (memory.stat, cpu.stat, memory.events); nullopt-like
// false when the key is not there.
bool KeyValue(const std::string& text, const char* key, std::uint64_t& value)
{
    const std::size_t length = std::strlen(key);
    for (std::size_t at = 0; at < text.size();)
    {
        // A last line without a newline ends at the end of the text; at then moves past the size
        // and the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // The length check keeps the index inside the line, and the space after the key rules out
        // longer keys: "anon" does not match "anon_thp 0".
        if (end - at > length && text.compare(at, length, key) == 0 && text[at + length] == ' ')
        {
            value = std::strtoull(text.c_str() + at + length + 1, nullptr, 10);
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::uint64_t ProcResidentBytes(pid_t pid)
{
    const std::string statm = ReadText("/proc/" + std::to_string(pid) + "/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // The second number of statm is the resident size in pages. A process that has ended gives no
    // text and counts as 0.
    if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2)
        return 0;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}
} // namespace

CServerCgroup::CServerCgroup(std::string path, std::string memoryV1, std::string cpuacctV1, std::string cpuV1,
                             std::string pidsV1, bool hasKillFile)
    : m_path(std::move(path)), m_memoryV1(std::move(memoryV1)), m_cpuacctV1(std::move(cpuacctV1)),
      m_cpuV1(std::move(cpuV1)), m_pidsV1(std::move(pidsV1)), m_hasKillFile(hasKillFile)
{
    m_events = open((m_path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
}

CServerCgroup::~CServerCgroup()
{
    if (m_events >= 0)
        close(m_events);
}

std::vector<int> CServerCgroup::OpenJoinFiles(std::string* error) const
{
    std::vector<int> fds;
    const int unified = open((m_path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    // Without the unified file the run could not be tracked or killed, so this is an error. A v1
    // file that does not open is left out, as those hierarchies only add figures and limits.
    if (unified < 0)
    {
        *error = "cannot open " + m_path + "/cgroup.procs: " + std::strerror(errno);
        return fds;
    }
    fds.push_back(unified);
    for (const std::string* dir : {&m_memoryV1, &m_cpuacctV1, &m_cpuV1, &m_pidsV1})
        if (!dir->empty())
        {
            const int fd = open((*dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                fds.push_back(fd);
        }
    return fds;
}

bool CServerCgroup::Populated() const
{
    if (m_events < 0)
        return false;
    char text[256];
    // pread at offset 0 reads the file afresh each time and leaves the descriptor's position
    // alone, so one descriptor serves both polling and repeated reading.
    const ssize_t n = pread(m_events, text, sizeof(text) - 1, 0);
    if (n <= 0)
        return false;
    text[n] = '\0';
    std::uint64_t populated = 0;
    return KeyValue(text, "populated", populated) && populated != 0;
}

std::vector<pid_t> CServerCgroup::Processes() const
{
    std::vector<pid_t> pids;
    std::ifstream file(m_path + "/cgroup.procs");
    long pid = 0;
    while (file >> pid)
        if (pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

void CServerCgroup::SignalAll(int signal) const
{
    for (pid_t pid : Processes())
        (void)kill(pid, signal);
}

void CServerCgroup::KillAll() const
{
    if (m_hasKillFile && WriteText(m_path + "/cgroup.kill", "1"))
        return;
    // A process may fork between the reading of the list and the kill: rounds until none is left.
    std::set<pid_t> signalled;
    // Each round signals only PIDs not signalled before, which catches children forked since the
    // last reading. A round with nothing new ends the loop, and 16 rounds bound it against a run
    // that keeps forking.
    for (int round = 0; round < 16; ++round)
    {
        bool fresh = false;
        const std::vector<pid_t> pids = Processes();
        if (pids.empty())
            return;
        for (pid_t pid : pids)
            if (signalled.insert(pid).second)
            {
                (void)kill(pid, SIGKILL);
                fresh = true;
            }
        if (!fresh)
            return;   // the rest are on their way out
    }
}

bool CServerCgroup::ReadFigures(CRunFigures& figures) const
{
    const std::vector<pid_t> pids = Processes();
    // An empty list alone does not prove the run is over, since the populated flag also covers
    // cgroups below this one. Only when both say empty are the figures zeroed, and the result then
    // tells whether the directory still exists.
    if (pids.empty() && !Populated())
    {
        figures = CRunFigures{};
        return Exists(m_path);
    }
    figures.processes = static_cast<unsigned>(pids.size());

    // CPU: the unified hierarchy keeps cpu.stat for every cgroup; cpuacct where it does not.
    std::uint64_t value = 0;
    // usage_usec is in microseconds already, while cpuacct.usage counts nanoseconds, hence the
    // division by 1000. When neither source is there, the field keeps what the caller passed in.
    if (KeyValue(ReadText(m_path + "/cpu.stat"), "usage_usec", value))
        figures.cpuMicroseconds = value;
    else if (!m_cpuacctV1.empty())
        figures.cpuMicroseconds = std::strtoull(ReadText(m_cpuacctV1 + "/cpuacct.usage").c_str(), nullptr, 10) / 1000;

    // Memory: the v2 memory controller, the v1 one, or the processes' own resident sets.
    std::uint64_t anon = 0;
    std::uint64_t mapped = 0;
    const std::string v2 = Exists(m_path + "/memory.stat") ? ReadText(m_path + "/memory.stat") : std::string();
    const std::string v1 = v2.empty() && !m_memoryV1.empty() ? ReadText(m_memoryV1 + "/memory.stat") : std::string();
    // An empty v2 text fails this lookup and leads on to v1, where the total_ keys come first
    // because they include child cgroups. The last resort adds up the resident sets, so a page
    // shared by two processes counts twice there.
    if (KeyValue(v2, "anon", anon))
    {
        (void)KeyValue(v2, "file_mapped", mapped);
        figures.residentBytes = anon + mapped;
    }
    else if (KeyValue(v1, "total_rss", anon) || KeyValue(v1, "rss", anon))
    {
        if (!KeyValue(v1, "total_mapped_file", mapped))
            (void)KeyValue(v1, "mapped_file", mapped);
        figures.residentBytes = anon + mapped;
    }
    else
    {
        figures.residentBytes = 0;
        for (pid_t pid : pids)
            figures.residentBytes += ProcResidentBytes(pid);
    }
    return true;
}

void CServerCgroup::ApplyLimits(const CRunLimits& limits, std::string* missing) const
{
    // Joins the limits that could not be set with ", ". It appends to what *missing already holds,
    // so the caller passes an empty string for a fresh list.
    auto note = [&](const std::string& what) {
        if (!missing->empty())
            *missing += ", ";
        *missing += what;
    };
    if (limits.memoryMaxBytes != 0)
    {
        const std::string bytes = std::to_string(limits.memoryMaxBytes);
        // Swap counts too where the kernel keeps it apart, or the limit only moves pages to swap.
        if (WriteText(m_path + "/memory.max", bytes))
            (void)WriteText(m_path + "/memory.swap.max", "0");
        else if (!m_memoryV1.empty() && WriteText(m_memoryV1 + "/memory.limit_in_bytes", bytes))
            (void)WriteText(m_memoryV1 + "/memory.memsw.limit_in_bytes", bytes);
        else
            note("memory maximum (no memory controller)");
    }
    if (limits.cpuQuotaPercent != 0)
    {
        const unsigned period = 100000;
        // Microseconds of CPU time per period: 150 percent gives 150 * 100000 / 100 = 150000 in
        // every 100000. The multiplication is done in 64 bits so that a large percentage cannot
        // overflow.
        const std::uint64_t quota = static_cast<std::uint64_t>(limits.cpuQuotaPercent) * period / 100;
        // cpu.max takes quota and period in one write. v1 has a file for each, and both writes
        // have to succeed for the limit to count as applied.
        if (!WriteText(m_path + "/cpu.max", std::to_string(quota) + " " + std::to_string(period)) &&
            !(!m_cpuV1.empty() && WriteText(m_cpuV1 + "/cpu.cfs_period_us", std::to_string(period)) &&
              WriteText(m_cpuV1 + "/cpu.cfs_quota_us", std::to_string(quota))))
            note("CPU quota (no cpu controller)");
    }
    if (limits.processMax != 0)
    {
        const std::string count = std::to_string(limits.processMax);
        if (!WriteText(m_path + "/pids.max", count) && !(!m_pidsV1.empty() && WriteText(m_pidsV1 + "/pids.max", count)))
            note("process count (no pids controller)");
    }
}

unsigned CServerCgroup::MemoryLimitKills() const
{
    std::uint64_t kills = 0;
    if (KeyValue(ReadText(m_path + "/memory.events"), "oom_kill", kills))
        return static_cast<unsigned>(kills);
    if (!m_memoryV1.empty() && KeyValue(ReadText(m_memoryV1 + "/memory.oom_control"), "oom_kill", kills))
        return static_cast<unsigned>(kills);
    return 0;
}

bool CServerCgroup::Remove(std::string* error) const
{
    bool ok = true;
    // A directory that is already gone counts as removed. A failure does not stop the loop, so the
    // others are still tried, and *error keeps the first reason.
    for (const std::string* dir : {&m_memoryV1, &m_cpuacctV1, &m_cpuV1, &m_pidsV1, &m_path})
        if (!dir->empty() && rmdir(dir->c_str()) != 0 && errno != ENOENT)
        {
            if (ok)
                *error = "cannot remove " + *dir + ": " + std::strerror(errno);
            ok = false;
        }
    return ok;
}
