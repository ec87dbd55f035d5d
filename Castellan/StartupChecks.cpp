/*
 * Prepares the log directory and the database file and turns failures of the system into sentences
 * that tell the operator what to do. The two Prepare functions return false with the reason in
 * problem, which they leave untouched on success. The two warning functions return a sentence, or
 * an empty string when there is nothing to say, and leave the decision to the caller.
 * DescribeListenFailure is for use after a listen has failed, and finds the cause by trying the
 * same address and port itself. The functions share no state, and errno is read before another
 * call can change it.
 */
#include "Castellan/StartupChecks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CastellanStartup
{
namespace
{
constexpr mode_t LogDirectoryMode = 0750;
constexpr mode_t DatabaseMode = 0600;
// The first bytes of every database file of the SQLite release the store uses.
constexpr char DatabaseMagic[] = "SQLite format 3";

// Owns one descriptor and closes it on every way out of a function; a negative one from a failed
// open is held but not closed. Copying is barred because two owners would close the same number
// twice.
class CFd
{
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};
} // namespace

// Creating first and then looking at errno needs no separate test for existence. Only the last
// path component is made, and a directory that already exists keeps its mode.
bool PrepareLogDirectory(const std::string& directory, std::string& problem)
{
    if (::mkdir(directory.c_str(), LogDirectoryMode) == 0)
        (void)::chmod(directory.c_str(), LogDirectoryMode);   // the umask may have taken bits away
    else if (errno != EEXIST)
    {
        problem = "log directory ./" + directory + " cannot be created (" + std::strerror(errno) +
                  "); run castellan in a directory it may write to";
        return false;
    }
    // EEXIST says only that the name is taken, perhaps by a file. stat follows links, so a link to
    // a directory is accepted.
    struct stat info = {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        problem = "log directory ./" + directory + " is not a directory; move the file of that name away";
        return false;
    }
    // Making a file in a directory takes both write and search permission, so W_OK alone would not
    // do.
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
    {
        problem = "log directory ./" + directory + " is not writable (" + std::strerror(errno) +
                  "); give castellan's user write access to it";
        return false;
    }
    return true;
}

// Accepts a missing file, which it creates, an empty one, or one that starts like a database.
// created must not be null, and it becomes true only for a file made here, not for an empty one
// found.
bool PrepareDatabaseFile(const std::string& path, bool* created, std::string& problem)
{
    *created = false;
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
        {
            problem = "database " + path + " cannot be examined (" + std::strerror(errno) + ")";
            return false;
        }
        // O_EXCL makes the open fail if the file has appeared since the stat, instead of taking
        // over a file that was not examined. fchmod restores owner bits that the umask may have
        // removed.
        CFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, DatabaseMode));
        if (file.Get() < 0 || ::fchmod(file.Get(), DatabaseMode) != 0)
        {
            problem = "database " + path + " cannot be created (" + std::strerror(errno) +
                      "); run castellan in a directory it may write to";
            return false;
        }
        *created = true;
        return true;
    }
    if (!S_ISREG(info.st_mode))
    {
        problem = "database " + path + " is not a file; move it away";
        return false;
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0)
    {
        problem = "database " + path + " cannot be read and written (" + std::strerror(errno) +
                  "); give castellan's user read and write access to it";
        return false;
    }
    if (info.st_size == 0)
        return true;   // an empty file becomes a database, as a missing one does
    CFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The size is 16: the 15 characters and the NUL, which is part of the header and compared too.
    // A file of 10 bytes gives n = 10 and is rejected, as is one that cannot be opened (n = -1).
    char head[sizeof(DatabaseMagic)] = {};
    const ssize_t n = file.Get() >= 0 ? ::read(file.Get(), head, sizeof(head)) : -1;
    if (n != static_cast<ssize_t>(sizeof(head)) || std::memcmp(head, DatabaseMagic, sizeof(head)) != 0)
    {
        problem = "database " + path +
                  " is not a database; restore it from a backup, or move it away to start with an empty one";
        return false;
    }
    return true;
}

// Any permission bit for group or others triggers it: 0640 & 0077 leaves 0040 and warns, while
// 0600 leaves 0.
std::string DatabaseModeWarning(const std::string& path)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 0077) == 0)
        return std::string();
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "database " + path + " may be read by other users (mode " + mode +
           "), and it holds the password hashes; make it private with: chmod 600 " + path;
}

std::string StatServerAddressWarning(const std::string& address, const std::string& file)
{
    in_addr parsed{};
    if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) == 1)
        return std::string();
    return "STAT_SERVER_IP '" + address + "' in " + file +
           " is no dotted IPv4 address; no user counts reach the StatServer until it is corrected";
}

std::string DescribeListenFailure(const char* what, const char* option, const std::string& address,
                                  std::uint16_t port)
{
    // The engine logs only that the listen failed: a plain bind to the same place tells why.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty())
        (void)::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    CFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int error = 0;
    if (probe.Get() < 0)
        error = errno;
    else
    {
        // Without this, connections of an earlier run still in TIME_WAIT could make the bind
        // report EADDRINUSE although no program holds the port.
        const int on = 1;
        (void)::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
            ::listen(probe.Get(), 1) != 0)
            error = errno;
    }

    const std::string where = address.empty() ? std::string() : " on " + address;
    const std::string name = std::string(what) + " port " + std::to_string(port) + where;
    switch (error)
    {
    case EADDRINUSE:
        return name + " is in use (" + option + "); stop the program that holds it, or give another port";
    case EACCES:
        return name + " may not be opened by this user (" + option + "); give a port above 1023";
    case EADDRNOTAVAIL:
        return "address " + address + " is not an address of this machine (--bind); give one of its "
               "addresses, or leave --bind out to listen on all";
    // The probe succeeded, so the cause has gone or lies elsewhere, and only the log can tell.
    case 0:
        return name + " could not be opened (" + option + "); the log in the log directory tells why";
    default:
        return name + " cannot be opened (" + option + ": " + std::strerror(error) + ")";
    }
}
} // namespace CastellanStartup
