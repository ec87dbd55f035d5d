#include "ManageLibrary/Setup/BindServerID.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int LockAttempts = 5;

// An open descriptor that is closed (and its flock released) when the holder goes away.
class CFileHandle
{
public:
    explicit CFileHandle(int fd = -1) : m_fd(fd) {}
    ~CFileHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    int Get() const { return m_fd; }
    // Hands the descriptor over to the caller, who closes it.
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens the file at path and takes a flock of the given kind on it. Save replaces the file by
// rename, so a descriptor opened just before a rename holds the previous file once the lock is
// granted: open again to get the current one. The previous file is whole as well, so after a
// few attempts against a busy saver its descriptor is used as it is. -1 when the file cannot be
// opened or locked.
int OpenLocked(const char* path, int lockKind)
{
    for (int attempt = 1;; ++attempt)
    {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        int rc;
        do
            rc = ::flock(fd, lockKind);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
        {
            ::close(fd);
            return -1;
        }
        struct stat opened{}, current{};
        const bool replaced = ::fstat(fd, &opened) != 0 || ::stat(path, &current) != 0 ||
                              opened.st_dev != current.st_dev || opened.st_ino != current.st_ino;
        if (!replaced || attempt == LockAttempts)
            return fd;
        ::close(fd);
    }
}

bool ReadAll(std::FILE* file, unsigned char* out, std::size_t size)
{
    return std::fread(out, 1, size, file) == size;
}

std::uint32_t GetLE32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLE32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0)
    {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

CBindServerID& CBindServerID::GetInstance()
{
    static CBindServerID instance(DefaultPath);
    return instance;
}

CBindServerID::CBindServerID(const char* path) : m_path(path ? path : DefaultPath)
{
    Load();
}

bool CBindServerID::Load()
{
    CFileHandle handle(OpenLocked(m_path.c_str(), LOCK_SH));
    if (handle.Get() < 0)
        return false;
    int fd = ::dup(handle.Get()); // the stream closes its own descriptor; the lock stays with handle
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!file)
    {
        if (fd >= 0)
            ::close(fd);
        return false;
    }

    m_forward.clear();
    m_reverse.clear();
    unsigned char word[8];
    if (!ReadAll(file, word, 4))
    {
        std::fclose(file);
        return false;
    }
    const std::uint32_t count = GetLE32(word);
    std::uint32_t read = 0;
    while (read < count && ReadAll(file, word, 8))
    {
        const std::uint32_t runID = GetLE32(word);
        const std::uint32_t serverID = GetLE32(word + 4);
        m_forward.emplace(runID, serverID);
        m_reverse.emplace(serverID, runID);
        ++read;
    }
    std::fclose(file);
    return read == count;
}

bool CBindServerID::Save() const
{
    std::vector<unsigned char> bytes;
    bytes.reserve(4 + 8 * m_forward.size());
    PutLE32(bytes, static_cast<std::uint32_t>(m_forward.size()));
    for (const auto& [runID, serverID] : m_forward)
    {
        PutLE32(bytes, runID);
        PutLE32(bytes, serverID);
    }

    // Keep other programs' loads and saves out while the file is replaced. A file that does not
    // exist yet has nobody to keep out.
    CFileHandle lock(OpenLocked(m_path.c_str(), LOCK_EX));

    std::string temp = m_path + ".XXXXXX";
    CFileHandle out(::mkstemp(temp.data()));
    if (out.Get() < 0)
        return false;
    bool ok = ::fchmod(out.Get(), 0644) == 0 && WriteAll(out.Get(), bytes.data(), bytes.size()) &&
              ::fsync(out.Get()) == 0;
    int closed = ::close(out.Release()); // a failing close can mean lost data: check it
    ok = ok && closed == 0 && ::rename(temp.c_str(), m_path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool CBindServerID::Bind(std::uint32_t runID, std::uint32_t serverID)
{
    if (m_forward.count(runID) != 0 || m_reverse.count(serverID) != 0)
        return false;
    m_forward.emplace(runID, serverID);
    m_reverse.emplace(serverID, runID);
    return true;
}

bool CBindServerID::Unbind(std::uint32_t runID)
{
    auto forward = m_forward.find(runID);
    if (forward == m_forward.end())
        return false;
    auto reverse = m_reverse.find(forward->second);
    if (reverse != m_reverse.end() && reverse->second == runID)
        m_reverse.erase(reverse);
    m_forward.erase(forward);
    return true;
}

bool CBindServerID::GetServerID(std::uint32_t runID, std::uint32_t& serverID) const
{
    auto it = m_forward.find(runID);
    if (it == m_forward.end())
        return false;
    serverID = it->second;
    return true;
}

bool CBindServerID::GetRunID(std::uint32_t serverID, std::uint32_t& runID) const
{
    auto it = m_reverse.find(serverID);
    if (it == m_reverse.end())
        return false;
    runID = it->second;
    return true;
}
