#include "Bailiff/Core/CgroupTree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
bool IsDirectory(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeDirectory(const std::string& path, std::string* error)
{
    if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(path)))
        return true;
    *error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
}

// Mount points by file system: "cgroup2" for the unified hierarchy, a v1 controller's name for
// its hierarchy.
std::map<std::string, std::string> CgroupMounts()
{
    std::map<std::string, std::string> mounts;
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line))
    {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream before(line.substr(0, dash));
        std::istringstream after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, options;
        before >> id >> parent >> device >> root >> point;
        after >> type >> source >> options;
        if (type == "cgroup2")
            mounts.emplace("cgroup2", point);
        else if (type == "cgroup")
        {
            std::istringstream list(options);
            for (std::string option; std::getline(list, option, ',');)
                mounts.emplace(option, point);
        }
    }
    return mounts;
}

// The cgroup of a process per hierarchy: "" for the unified one, a v1 controller's name for its.
std::map<std::string, std::string> CgroupsOf(const std::string& procFile)
{
    std::map<std::string, std::string> paths;
    std::ifstream file(procFile);
    std::string line;
    while (std::getline(file, line))
    {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty())
            paths.emplace("", path);
        std::istringstream list(controllers);
        for (std::string name; std::getline(list, name, ',');)
            paths.emplace(name, path);
    }
    return paths;
}

std::string Join(const std::string& mount, const std::string& relative)
{
    return relative == "/" ? mount : mount + relative;
}

// Whether a process can be moved into a cgroup made at parent: a child of this process tries it.
bool ProbeMove(const std::string& parent, std::string* error)
{
    const std::string probe = parent + "/bailiff-probe-" + std::to_string(getpid());
    if (!MakeDirectory(probe, error))
        return false;
    const int procs = open((probe + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    int childError = 0;
    if (procs < 0)
        childError = errno;
    else
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(write(procs, "0", 1) == 1 ? 0 : (errno & 0x7F));
        int status = 0;
        if (child < 0)
            childError = errno;
        else if (waitpid(child, &status, 0) == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            childError = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
        close(procs);
    }
    (void)rmdir(probe.c_str());
    if (childError != 0)
        *error = "cannot move a process into a cgroup under " + parent + ": " + std::strerror(childError);
    return childError == 0;
}

// The root directory of the servers' cgroups in the unified hierarchy mounted at `mount`, and
// the same as /proc/<pid>/cgroup names it: the configured one (made when missing), or else the
// agent's own cgroup, which must be a delegated one and not the hierarchy's root.
bool ChooseRoot(const std::string& configuredRoot, const std::string& mount,
                const std::map<std::string, std::string>& own, std::string& root, std::string& relative,
                std::string* reason)
{
    if (configuredRoot.empty())
    {
        const auto mine = own.find("");
        if (mine == own.end())
        {
            *reason = "the agent's own cgroup v2 cannot be told from /proc/self/cgroup";
            return false;
        }
        relative = mine->second;
        if (relative == "/")
        {
            // The whole machine's hierarchy is no subtree of the agent's own.
            *reason = "the agent runs in the root of the cgroup hierarchy, not in a cgroup delegated to it (start it "
                      "as a service with Delegate=yes, or name a writable subtree with CgroupRoot)";
            return false;
        }
        root = Join(mount, relative);
        return true;
    }
    root = configuredRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root != mount && root.rfind(mount + "/", 0) != 0)
    {
        *reason = "CgroupRoot " + configuredRoot + " is not under the cgroup v2 hierarchy " + mount;
        return false;
    }
    relative = root == mount ? "/" : root.substr(mount.size());
    return MakeDirectory(root, reason);
}

// Enables the memory, cpu and pids controllers the root has for the cgroups made under it.
void HandOnControllers(const std::string& root)
{
    std::ifstream available(root + "/cgroup.controllers");
    for (std::string controller; available >> controller;)
        if (controller == "memory" || controller == "cpu" || controller == "pids")
        {
            const int fd = open((root + "/cgroup.subtree_control").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
            {
                const std::string enable = "+" + controller;
                (void)!write(fd, enable.data(), enable.size());
                close(fd);
            }
        }
}

// Whether the cgroups made under root have cgroup.kill: it is in every cgroup but the
// hierarchy's root, where the kernel has it. hasKillFile is left as it is when no probe
// cgroup can be made.
void ProbeKillFile(const std::string& root, bool& hasKillFile)
{
    const std::string probe = root + "/bailiff-probe-" + std::to_string(getpid());
    std::string ignored;
    if (MakeDirectory(probe, &ignored))
    {
        hasKillFile = access((probe + "/cgroup.kill").c_str(), F_OK) == 0;
        (void)rmdir(probe.c_str());
    }
}

// The base directory for the servers' cgroups in a v1 controller's hierarchy: under the agent's
// own cgroup there, plus suffix; empty when the controller has no hierarchy or the agent cannot
// make directories in it.
std::string V1Base(const std::map<std::string, std::string>& mounts, const std::map<std::string, std::string>& own,
                   const char* controller, const std::string& suffix)
{
    const auto mount = mounts.find(controller);
    const auto mine = own.find(controller);
    if (mount == mounts.end() || mine == own.end())
        return {};
    const std::string base = Join(mount->second, mine->second) + suffix;
    std::string error;
    if (!MakeDirectory(base, &error))
        return {};
    const std::string probeDir = base + "/bailiff-probe-" + std::to_string(getpid());
    if (!MakeDirectory(probeDir, &error))
        return {};
    (void)rmdir(probeDir.c_str());
    return base;
}
} // namespace

bool CCgroupTree::Open(const std::string& configuredRoot, std::string* reason)
{
    m_root.clear();
    const std::map<std::string, std::string> mounts = CgroupMounts();
    const std::map<std::string, std::string> own = CgroupsOf("/proc/self/cgroup");
    const auto unified = mounts.find("cgroup2");
    if (unified == mounts.end())
    {
        *reason = "no cgroup v2 hierarchy is mounted";
        return false;
    }
    std::string root;
    std::string relative;
    if (!ChooseRoot(configuredRoot, unified->second, own, root, relative, reason))
        return false;
    if (!ProbeMove(root, reason))
        return false;
    // A named root the agent does not run in may hand its controllers on to the servers' cgroups
    // (a cgroup with processes of its own could not); the agent's own cgroup is left as it is.
    const auto mine = own.find("");
    const bool agentInside = mine != own.end() && (mine->second == relative || mine->second.rfind(relative + "/", 0) == 0);
    if (!configuredRoot.empty() && !agentInside)
        HandOnControllers(root);
    ProbeKillFile(root, m_hasKillFile);

    // v1 hierarchies: under the agent's own cgroup of each, where it can make a directory.
    const std::string suffix =
        configuredRoot.empty() ? std::string() : "/" + root.substr(root.rfind('/') + 1);
    m_memoryV1 = V1Base(mounts, own, "memory", suffix);
    m_cpuacctV1 = V1Base(mounts, own, "cpuacct", suffix);
    m_cpuV1 = V1Base(mounts, own, "cpu", suffix);
    m_pidsV1 = V1Base(mounts, own, "pids", suffix);
    m_root = root;
    m_rootRelative = relative;
    return true;
}

std::string CCgroupTree::V1Text() const
{
    std::string text;
    const std::pair<const char*, const std::string*> all[] = {
        {"memory", &m_memoryV1}, {"cpuacct", &m_cpuacctV1}, {"cpu", &m_cpuV1}, {"pids", &m_pidsV1}};
    for (const auto& [name, base] : all)
        if (!base->empty())
            text += (text.empty() ? "" : " ") + std::string(name);
    return text.empty() ? "none" : text;
}

std::string CCgroupTree::V1Dir(const std::string& base, std::uint32_t runID) const
{
    return base.empty() ? std::string() : base + "/run-" + std::to_string(runID);
}

std::unique_ptr<CServerCgroup> CCgroupTree::Make(std::uint32_t runID) const
{
    return std::make_unique<CServerCgroup>(m_root + "/run-" + std::to_string(runID), V1Dir(m_memoryV1, runID),
                                           V1Dir(m_cpuacctV1, runID), V1Dir(m_cpuV1, runID), V1Dir(m_pidsV1, runID),
                                           m_hasKillFile);
}

std::unique_ptr<CServerCgroup> CCgroupTree::Create(std::uint32_t runID, std::string* error) const
{
    const std::string path = m_root + "/run-" + std::to_string(runID);
    if (!MakeDirectory(path, error))
        return nullptr;
    for (const std::string* base : {&m_memoryV1, &m_cpuacctV1, &m_cpuV1, &m_pidsV1})
    {
        std::string ignored;   // a v1 directory missing only costs its figures and limits
        if (!base->empty())
            (void)MakeDirectory(V1Dir(*base, runID), &ignored);
    }
    std::unique_ptr<CServerCgroup> cgroup = Make(runID);
    if (!cgroup->IsOpen())
    {
        *error = "cannot read " + path + "/cgroup.events: " + std::strerror(errno);
        return nullptr;
    }
    if (cgroup->Populated())
    {
        *error = "processes of an earlier start still run in " + path;
        return nullptr;
    }
    return cgroup;
}

std::unique_ptr<CServerCgroup> CCgroupTree::FindPopulated(std::uint32_t runID) const
{
    if (m_root.empty() || !IsDirectory(m_root + "/run-" + std::to_string(runID)))
        return nullptr;
    std::unique_ptr<CServerCgroup> cgroup = Make(runID);
    if (cgroup->IsOpen() && cgroup->Populated())
        return cgroup;
    std::string ignored;
    (void)cgroup->Remove(&ignored);
    return nullptr;
}

std::optional<std::uint32_t> CCgroupTree::RunIDOf(pid_t pid) const
{
    if (m_root.empty())
        return std::nullopt;
    const std::map<std::string, std::string> paths = CgroupsOf("/proc/" + std::to_string(pid) + "/cgroup");
    const auto unified = paths.find("");
    const std::string prefix = (m_rootRelative == "/" ? std::string() : m_rootRelative) + "/run-";
    if (unified == paths.end() || unified->second.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string rest = unified->second.substr(prefix.size());
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 10)
        return std::nullopt;
    const unsigned long long id = std::stoull(rest);
    if (id > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}
