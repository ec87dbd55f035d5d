/*
 * Turns the text of /proc/self/maps into a table of mappings and a table of mapped files, and
 * copies memory that may be unreadable. Read loads the text whole, hands it line by line to
 * ParseLine, and then lets DeriveModules group the entries; the Find methods search the finished
 * tables. Paths in both tables point into m_paths, so a new Read invalidates what earlier lookups
 * returned. SafeReadMemory is independent of the tables and leaves the checking of addresses to
 * the kernel.
 */
#include "BaseLibrary/Crash/ProcessMaps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
// Advances p to the first character that is not a lowercase hex digit: "1f-" gives 1 * 16 + 15 =
// 31 and leaves p on the '-', which ParseLine then tests.
std::uint64_t ParseHex(const char*& p)
{
    std::uint64_t value = 0;
    for (;; ++p)
    {
        const char c = *p;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
        else
            return value;
    }
}

std::uint64_t ParseDecimal(const char*& p)
{
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + static_cast<unsigned>(*p - '0');
    return value;
}

// Where the system call is refused (a sandbox): a pipe copies the bytes, and a write from
// unreadable memory fails instead of faulting.
ssize_t ReadThroughPipe(void* out, const void* from, std::size_t length)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    ssize_t n = syscall(SYS_write, fds[1], from, length); // unchecked by a sanitizer, like the call above

    // Read only when the write delivered something: the write end is still open here, so reading
    // an empty pipe would block forever.
    if (n > 0)
        n = read(fds[0], out, static_cast<std::size_t>(n));
    close(fds[0]);
    close(fds[1]);
    return n;
}

void SkipSpaces(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
}

void SkipField(const char*& p)
{
    while (*p != '\0' && *p != ' ' && *p != '\t')
        ++p;
}
} // namespace

bool CProcessMaps::Read()
{
    m_textLength = m_pathsUsed = m_entryCount = m_moduleCount = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte is held back for the terminator. The kernel may hand the map over in pieces, so
    // reading goes on until a read returns nothing.
    while (m_textLength < MaxTextBytes - 1)
    {
        const ssize_t n = read(fd, m_text + m_textLength, MaxTextBytes - 1 - m_textLength);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_textLength += static_cast<std::size_t>(n);
    }
    close(fd);
    m_text[m_textLength] = '\0';

    // Lines are parsed from a copy so that the text stays whole for the dump.
    char line[4096 + 256];
    std::size_t begin = 0;
    while (begin < m_textLength && m_entryCount < MaxEntries)
    {
        std::size_t end = begin;
        while (end < m_textLength && m_text[end] != '\n')
            ++end;
        std::size_t length = end - begin;
        // An overlong line is cut to 4351 characters for parsing; begin still moves by the full
        // length, so the next line starts in the right place.
        if (length >= sizeof(line))
            length = sizeof(line) - 1;
        std::memcpy(line, m_text + begin, length);
        line[length] = '\0';
        ParseLine(line);
        begin = end + 1;
    }
    DeriveModules();
    return m_textLength > 0;
}

void CProcessMaps::ParseLine(char* line)
{
    // start-end perms offset dev inode path
    const char* p = line;
    CMapEntry entry;
    entry.start = ParseHex(p);
    if (*p++ != '-')
        return;
    entry.end = ParseHex(p);
    SkipSpaces(p);
    entry.readable = p[0] == 'r';
    // The tests for '\0' keep a truncated line from being read past its terminator.
    entry.writable = p[0] != '\0' && p[1] == 'w';
    entry.executable = p[0] != '\0' && p[1] != '\0' && p[2] == 'x';
    SkipField(p);
    SkipSpaces(p);
    entry.offset = ParseHex(p);
    SkipSpaces(p);
    SkipField(p); // device
    SkipSpaces(p);
    entry.inode = ParseDecimal(p);
    // The path is the whole rest of the line, so spaces inside a file name are kept.
    SkipSpaces(p);
    const std::size_t pathLength = std::strlen(p);
    if (pathLength > 0 && m_pathsUsed + pathLength + 1 <= sizeof(m_paths))
    {
        std::memcpy(m_paths + m_pathsUsed, p, pathLength + 1);
        entry.path = m_paths + m_pathsUsed;
        m_pathsUsed += pathLength + 1;
    }
    // There is no bounds check here; Read calls this only while m_entryCount is below MaxEntries.
    m_entries[m_entryCount++] = entry;
}

void CProcessMaps::DeriveModules()
{
    for (std::size_t i = 0; i < m_entryCount && m_moduleCount < MaxModules; ++i)
    {
        const CMapEntry& first = m_entries[i];
        if (first.path[0] != '/' || first.offset != 0 || first.inode == 0)
            continue;
        // A new module starts at a file's mapping of offset 0 unless it continues the last one.
        if (m_moduleCount > 0 && m_modules[m_moduleCount - 1].end == first.start &&
            std::strcmp(m_modules[m_moduleCount - 1].path, first.path) == 0)
            continue;
        CModule module;
        module.base = first.start;
        module.end = first.end;
        module.path = first.path;
        // Extends the module over the file's later mappings. With a.so at 0x1000-0x2000 (offset 0)
        // and 0x2000-0x3000 (offset 0x1000), then anonymous memory, then b.so, the end becomes
        // 0x3000: anonymous memory is stepped over and b.so stops the scan. Entries without a file
        // path also stop it once they lie more than 16 places past the first.
        for (std::size_t j = i + 1; j < m_entryCount; ++j)
        {
            const CMapEntry& next = m_entries[j];
            if (next.inode == first.inode && std::strcmp(next.path, first.path) == 0 && next.offset != 0)
                module.end = next.end;
            else if (next.path[0] == '/' || j > i + 16)
                break;
        }
        m_modules[m_moduleCount++] = module;
    }
}

const CMapEntry* CProcessMaps::FindEntry(std::uint64_t address) const
{
    for (std::size_t i = 0; i < m_entryCount; ++i)
        if (address >= m_entries[i].start && address < m_entries[i].end)
            return &m_entries[i];
    return nullptr;
}

// A module's range runs from its base to its last mapping, so an address in a gap between two of
// its mappings matches as well.
const CModule* CProcessMaps::FindModule(std::uint64_t address) const
{
    for (std::size_t i = 0; i < m_moduleCount; ++i)
        if (address >= m_modules[i].base && address < m_modules[i].end)
            return &m_modules[i];
    return nullptr;
}

std::size_t SafeReadMemory(void* out, std::uint64_t address, std::size_t length)
{
    // The kernel copies from our own address space and reports unreadable memory instead of
    // faulting. Page by page, so a short read stops exactly where readable memory ends.
    std::size_t done = 0;
    while (done < length)
    {
        const std::uint64_t at = address + done;
        // Each chunk ends at a page boundary at the latest. For 48 bytes at 0x1FF0 the chunks are
        // 16 and 32 bytes; if the page at 0x2000 is unreadable, the result is 16.
        const std::size_t pageLeft = 4096 - static_cast<std::size_t>(at % 4096);
        const std::size_t chunk = length - done < pageLeft ? length - done : pageLeft;
        iovec local = {static_cast<char*>(out) + done, chunk};
        iovec remote = {reinterpret_cast<void*>(at), chunk};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        // Only a missing or forbidden system call leads to the pipe. Other errors, such as EFAULT
        // for unreadable memory, end the copy.
        if (n < 0 && (errno == ENOSYS || errno == EPERM))
            n = ReadThroughPipe(local.iov_base, remote.iov_base, chunk);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}
