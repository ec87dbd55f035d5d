/*
 * Walks the numeric entries of /proc once, parses each process's stat line and adds its figures to
 * the entry of its process group. A group gets an entry only when a process of it is found, so
 * callers have to expect missing keys.
 */
#include "Bailiff/Core/ProcessGroupFigures.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

std::map<pid_t, CRunFigures> ReadProcessGroupFigures(const std::set<pid_t>& groups)
{
    std::map<pid_t, CRunFigures> figures;
    if (groups.empty())
        return figures;
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return figures;
    while (const dirent* entry = readdir(proc))
    {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process can end between the directory read and this open; it is simply passed over.
        if (fd < 0)
            continue;
        char text[1024];
        const ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // The name in parentheses may hold anything: the fields start after the last ')'.
        const char* fields = std::strrchr(text, ')');
        if (fields == nullptr)
            continue;
        char state = 0;
        int parent = 0, group = 0;
        unsigned long long utime = 0, stime = 0, rss = 0;
        long long cutime = 0, cstime = 0;
        // Starred fields are skipped and not counted, so a full parse yields 8. Zombies are left
        // out of all the sums.
        if (std::sscanf(fields + 1,
                        " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld %*d %*d %*d %*d %*llu %*llu %llu",
                        &state, &parent, &group, &utime, &stime, &cutime, &cstime, &rss) != 8 ||
            groups.count(group) == 0 || state == 'Z')
            continue;
        CRunFigures& f = figures[group];
        // The children's times are signed; the clamp keeps a negative sum from wrapping to a huge
        // unsigned number.
        const unsigned long long total = utime + stime + static_cast<unsigned long long>(std::max(0LL, cutime + cstime));
        // Ticks to microseconds: 250 ticks at 100 per second give 2500000.
        f.cpuMicroseconds += ticks > 0 ? total * 1000000ull / static_cast<unsigned long long>(ticks) : 0;
        f.residentBytes += rss * static_cast<unsigned long long>(page);
        ++f.processes;
    }
    closedir(proc);
    return figures;
}
