/*
 * Turns each entry a CServerLog appends into one priority-tagged line and hands it to a
 * descriptor. Install publishes the descriptor and then registers WriteEntry as the entry sink;
 * from then on Append calls it with that log's lock held. Logs with different locks can get here
 * at the same time, so the shared state is atomic and each line is built in a buffer on the
 * caller's stack.
 */
#include "BaseLibrary/Log/JournalSink.h"

#include "BaseLibrary/Log/LogText.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::atomic<int> g_fd{-1};
std::atomic<bool> g_isSocket{false};
// Neither Install nor Uninstall resets this, so it counts over the whole process.
std::atomic<std::uint64_t> g_dropped{0};

void WriteEntry(const CServerLog& log, LogKind kind, const char* entry, std::size_t length)
{
    // A thread that fetched the sink just before Uninstall may still arrive here; once the
    // descriptor reads -1 it leaves without writing.
    const int fd = g_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    // The general log speaks for the program; the others say which log the entry is from.
    const char* source = std::strcmp(log.Prefix(), ProgramBaseName()) == 0 ? "" : log.Prefix();
    char line[CJournalSink::MaxLine];
    const std::size_t n = CJournalSink::FormatLine(kind, source, entry, length, line, sizeof(line));
    if (n == 0)
        return;
    ssize_t sent;
    do
        // On the journal's socket without waiting; anything else (a terminal, a file) is written.
        sent = g_isSocket.load(std::memory_order_relaxed) ? ::send(fd, line, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                          : ::write(fd, line, n);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(n))
        g_dropped.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

bool CJournalSink::IsWanted()
{
    // A non-empty setting decides alone: "0" means no and any other text means yes. An empty one
    // counts as unset.
    if (const char* setting = std::getenv("ZIR_JOURNAL"); setting != nullptr && *setting != '\0')
        return std::strcmp(setting, "0") != 0;
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat st{};
    // Both numbers must parse and match descriptor 2, because the variable is also inherited by
    // children whose standard error goes elsewhere.
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && ::fstat(2, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

bool CJournalSink::Install(int fd)
{
    if (fd < 0)
        return false;
    struct stat st{};
    // Stored before the descriptor: the release store below pairs with the acquire load in
    // WriteEntry, so a thread that sees the descriptor also sees its kind. If fstat fails, plain
    // write is used.
    g_isSocket.store(::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
    g_fd.store(fd, std::memory_order_release);
    CServerLog::SetEntrySink(WriteEntry);
    return true;
}

void CJournalSink::Uninstall()
{
    // The sink goes first, so new entries stop coming before the descriptor is withdrawn. The
    // descriptor is not closed; it stays the caller's.
    CServerLog::SetEntrySink(nullptr);
    g_fd.store(-1, std::memory_order_release);
}

bool CJournalSink::IsInstalled()
{
    return g_fd.load(std::memory_order_acquire) >= 0;
}

std::uint64_t CJournalSink::DroppedLines()
{
    return g_dropped.load(std::memory_order_relaxed);
}

const char* CJournalSink::LinePrefix(LogKind kind)
{
    if (!IsInstalled())
        return "";
    switch (Priority(kind))
    {
    case 3:
        return "<3>";
    case 4:
        return "<4>";
    default:
        return "<6>";
    }
}

int CJournalSink::Priority(LogKind kind)
{
    switch (kind)
    {
    case LOG_ERR:
        return 3;
    case LOG_WRN:
        return 4;
    default:
        return 6;
    }
}

std::size_t CJournalSink::FormatLine(LogKind kind, const char* source, const char* entry, std::size_t length,
                                     char* out, std::size_t size)
{
    if (size < 8)
        return 0;
    // Append ends an entry with CR LF, which would otherwise show up as escaped text at the end of
    // the line.
    while (length > 0 && (entry[length - 1] == '\n' || entry[length - 1] == '\r'))
        --length;
    int head = source != nullptr && *source != '\0' ? std::snprintf(out, size, "<%d>%s: ", Priority(kind), source)
                                                    : std::snprintf(out, size, "<%d>", Priority(kind));
    // snprintf returns the length it wanted, so this also catches a cut prefix. "<3>SessionLog: "
    // has 15 characters: with size 16 the result is 0, which WriteEntry takes as nothing to send.
    if (head < 0 || static_cast<std::size_t>(head) >= size - 1)
        return 0;
    // One byte is kept for the line feed.
    std::size_t n = static_cast<std::size_t>(head);
    // The size passed includes the escaper's own terminator, so n ends at size - 2 at most,
    // leaving one byte for the line feed and one for the final zero.
    n += ZirEscapeLogText(entry, length, out + n, size - n - 1);
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}
