#include "BaseLibrary/Log/ServerLog.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<CServerLog::EntrySink> g_entrySink{nullptr};

const char* const TypeStrings[] = {"NOR", "RUL", "INF", "DET", "SER", "ERR", "DBG", "WRN"};

bool Enabled(std::uint32_t mask, LogKind kind)
{
    return kind < 32 && (mask & (1u << kind)) != 0;
}

const char* TypeString(LogKind kind)
{
    return kind < sizeof(TypeStrings) / sizeof(TypeStrings[0]) ? TypeStrings[kind] : "";
}

void CopyName(char* dst, const char* src)
{
    std::snprintf(dst, CServerLog::MaxNameLength + 1, "%s", src);
}

std::tm LocalNow()
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

// The suite's messages write pointers as "0x%p", expecting the bare hex digits that "%p" gives
// on the system they were written for; this C library's "%p" already begins with "0x". Drops the
// literal "0x" in front of each "%p" so that a line reads "this:0x7f3a..." rather than
// "this:0x0x7f3a...". Returns the format to use: `format` itself when there is nothing to drop.
const char* PointerFormat(const char* format, char* fixed, std::size_t size)
{
    if (!std::strstr(format, "0x%p"))
        return format;
    std::size_t out = 0;
    for (const char* in = format; *in; ++in)
    {
        if (in[0] == '0' && in[1] == 'x' && in[2] == '%' && in[3] == 'p')
            ++in;  // skip "0", the loop skips "x"
        else if (out + 1 < size)
            fixed[out++] = *in;
        else
            return format;  // too long to rewrite: keep it as it is
    }
    fixed[out] = '\0';
    return fixed;
}

// Formats the entry's head and message into `area` (cut at LocalAreaSize - 1 characters);
// returns the length stored.
std::size_t FormatEntry(char* area, bool detailed, LogKind kind, const char* format, va_list args)
{
    char fixedFormat[1024];
    format = PointerFormat(format, fixedFormat, sizeof(fixedFormat));
    const std::size_t size = CServerLog::LocalAreaSize;
    int head = 0;
    if (detailed || kind == LOG_RUL || kind == LOG_INF)
    {
        std::tm t = LocalNow();
        head = std::snprintf(area, size, "[Ty-%s][Tm-%04d-%02d-%02d %02d:%02d:%02d][Ex-", TypeString(kind),
                             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    else if (kind == LOG_NOR)
    {
        head = std::snprintf(area, size, "[Ty-%s][", TypeString(kind));
    }
    if (head < 0)
        head = 0;
    int body = std::vsnprintf(area + head, size - static_cast<std::size_t>(head), format, args);
    std::size_t total = static_cast<std::size_t>(head) + (body < 0 ? 0 : static_cast<std::size_t>(body));
    return total < size ? total : size - 1;
}
} // namespace

int ZirLogFormat(char* out, std::size_t size, const char* format, ...)
{
    char fixedFormat[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, size, PointerFormat(format, fixedFormat, sizeof(fixedFormat)), args);
    va_end(args);
    return n;
}

const char* ProgramPath()
{
    static const std::string path = [] {
        char buffer[4096];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        std::string full = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("program");
        // A program whose file was replaced while it runs reads as "name (deleted)".
        const std::string deleted = " (deleted)";
        if (full.size() > deleted.size() && full.compare(full.size() - deleted.size(), deleted.size(), deleted) == 0)
            full.erase(full.size() - deleted.size());
        return full;
    }();
    return path.c_str();
}

const char* ProgramBaseName()
{
    static const std::string name = [] {
        const std::string full = ProgramPath();
        std::string base = full.substr(full.find_last_of('/') + 1);
        std::size_t dot = base.find_last_of('.');
        if (dot != std::string::npos && dot > 0)
            base.erase(dot);
        return base;
    }();
    return name.c_str();
}

const char* ZirRoutineName(const char* prettyFunction)
{
    // A plain array, not a std::string: it has no destructor, so thread_local destructors and
    // atexit handlers that run after this thread's other thread_locals are gone may still log.
    thread_local char routine[512];
    std::string text(prettyFunction);
    if (std::size_t with = text.find(" [with "); with != std::string::npos)
        text.erase(with);
    // The parameter list starts at the first '(' outside template brackets that does not
    // belong to an "operator()" name.
    int depth = 0;
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0)
        {
            if (i >= 8 && text.compare(i - 8, 8, "operator") == 0 && i + 1 < text.size() && text[i + 1] == ')')
            {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string::npos)
        open = text.size();
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = open; i-- > 0;)
    {
        char c = text[i];
        if (c == '>')
            ++depth;
        else if (c == '<' && depth > 0)
            --depth;
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0)
        {
            start = i + 1;
            break;
        }
    }
    std::snprintf(routine, sizeof(routine), "%.*s", static_cast<int>(open - start), text.c_str() + start);
    return routine;
}

CServerLog::CServerLog(const char* prefix, const char* directory)
{
    CopyName(m_prefix, prefix ? prefix : ProgramBaseName());
    CopyName(m_directory, directory ? directory : ProgramBaseName());
    m_buffer.reset(new (std::nothrow) char[BufferSize + 1]);
}

CServerLog::~CServerLog()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Log(LOG_NOR, "%s", "로그를 끝냅니다.");
    if (m_used != 0)
        WriteOut();
    if (m_file >= 0)
    {
        ::close(m_file);
        m_file = -1;
    }
    m_buffer.reset();
}

void CServerLog::Log(LogKind kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(kind, format, args);
    va_end(args);
}

void CServerLog::VLog(LogKind kind, const char* format, va_list args)
{
    if (!Enabled(m_mask, kind) || !m_buffer)
        return;
    char area[LocalAreaSize];
    std::size_t length = FormatEntry(area, false, kind, format, args);
    Append(kind, area, length, false, false, nullptr, nullptr, 0);
}

void CServerLog::DetailLog(LogKind kind, const char* routine, const char* sourceFile, int line,
                           const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VDetailLog(kind, routine, sourceFile, line, format, args);
    va_end(args);
}

void CServerLog::VDetailLog(LogKind kind, const char* routine, const char* sourceFile, int line,
                            const char* format, va_list args)
{
    if (!Enabled(m_mask, kind) || !m_buffer)
        return;
    char area[LocalAreaSize];
    std::size_t length = FormatEntry(area, true, kind, format, args);
    Append(kind, area, length, true, kind == LOG_SER, routine ? routine : "", sourceFile ? sourceFile : "", line);
}

void CServerLog::Append(LogKind kind, const char* head, std::size_t length, bool detailed, bool writeAtOnce,
                        const char* routine, const char* sourceFile, int line)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_buffer)
        return;
    // What does not fit into the free space is cut; the buffer has one byte beyond BufferSize
    // for the terminator snprintf writes, so the entries themselves can fill it completely.
    char* end = m_buffer.get() + m_used;
    std::size_t free = BufferSize - m_used;
    std::size_t copied = length < free ? length : free;
    std::memcpy(end, head, copied);
    free -= copied;
    int tail = detailed ? std::snprintf(end + copied, free + 1, "][Rt-%s][FN-%s][LN-%d]\r\n", routine, sourceFile, line)
                        : std::snprintf(end + copied, free + 1, "]\r\n");
    if (tail > 0)
        copied += static_cast<std::size_t>(tail) < free ? static_cast<std::size_t>(tail) : free;
    if (EntrySink sink = g_entrySink.load(std::memory_order_acquire))
        sink(*this, kind, end, copied);
    m_used += static_cast<std::uint32_t>(copied);
    if (m_used >= WriteOutThreshold || writeAtOnce)
        WriteOut();
}

void CServerLog::SetEntrySink(EntrySink sink)
{
    g_entrySink.store(sink, std::memory_order_release);
}

void CServerLog::Reopen()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_used != 0)
        WriteOut();
    // Entries that could not be written stay buffered for the new file.
    if (m_file >= 0)
    {
        ::close(m_file);
        m_file = -1;
        m_fileBytes = 0;
    }
}

void CServerLog::Flush()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    WriteOut();
}

std::size_t CServerLog::BufferedBytes() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_used;
}

std::uint32_t CServerLog::FileBytes() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fileBytes;
}

void CServerLog::PresetFileBytesForTest(std::uint32_t bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_fileBytes = bytes;
}

void CServerLog::WriteOut()
{
    if (!m_buffer)
        return;
    int error = 0;
    if (m_file < 0 && !OpenNewFile())
        error = errno != 0 ? errno : EIO;
    // A short write is continued until the system refuses.
    std::size_t done = 0;
    while (m_file >= 0 && done < m_used)
    {
        ssize_t written = ::write(m_file, m_buffer.get() + done, m_used - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
        m_fileBytes += static_cast<std::uint32_t>(written);
    }
    if (error == 0 || done == m_used)
    {
        ReportFailure(false, 0);
        m_used = 0;
    }
    else
    {
        ReportFailure(true, error);
        // What was not written stays for the next write-out while the buffer has room for new
        // entries; once it would not, it is dropped so the log keeps taking entries.
        std::memmove(m_buffer.get(), m_buffer.get() + done, m_used - done);
        m_used -= static_cast<std::uint32_t>(done);
        if (m_used >= WriteOutThreshold)
            m_used = 0;
        if (m_file >= 0)
        {
            // The file may be gone or full: the next write-out starts a new one.
            ::close(m_file);
            m_file = -1;
            m_fileBytes = 0;
        }
    }
    if (m_fileBytes > MaxFileBytes)
    {
        if (m_file >= 0)
            ::close(m_file);
        m_file = -1;
        m_fileBytes = 0;
        OpenNewFile();
    }
}

bool CServerLog::OpenNewFile()
{
    struct stat st{};
    if (::stat(m_directory, &st) != 0)
    {
        if (::mkdir(m_directory, 0755) != 0)
            return false;
    }
    else if (!S_ISDIR(st.st_mode))
    {
        // errno says why a failing call failed; set it here, so the report gives this reason
        // and not one left over from an earlier call.
        errno = ENOTDIR;
        return false;
    }
    std::tm t = LocalNow();
    char stem[MaxNameLength + 1];
    int n = std::snprintf(stem, sizeof(stem), "%s%04d-%02d-%02d %02d,%02d,%02d-", m_prefix, t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(stem))
    {
        errno = ENAMETOOLONG;
        return false;
    }
    for (unsigned index = 0;; ++index)
    {
        char path[MaxNameLength + 1];
        n = std::snprintf(path, sizeof(path), "%s/%s%04u.log", m_directory, stem, index);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof(path))
        {
            errno = ENAMETOOLONG;
            return false;
        }
        // O_EXCL: never append to a file that is already there, even one made by another process.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            m_file = fd;
            ApplyRetention(path);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
}

namespace
{
void PrintToStandardError(const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}
std::atomic<CServerLog::FailureReporter> g_failureReporter{PrintToStandardError};
} // namespace

void CServerLog::SetFailureReporter(FailureReporter reporter)
{
    g_failureReporter = reporter ? reporter : PrintToStandardError;
}

bool CServerLog::IsFailing() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_failing;
}

void CServerLog::ReportFailure(bool failing, int error)
{
    if (failing == m_failing)
        return;
    m_failing = failing;
    char line[MaxNameLength * 2 + 128];
    if (failing)
        std::snprintf(line, sizeof(line), "Log %s cannot be written in %s/ (%s): entries are kept and written again "
                      "when it can; make the directory writable or free space",
                      m_prefix, m_directory, std::strerror(error));
    else
        std::snprintf(line, sizeof(line), "Log %s is written again in %s/", m_prefix, m_directory);
    g_failureReporter.load()(line);
}

void CServerLog::SetRetention(const Retention& retention)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_retention = retention;
}

CServerLog::Retention CServerLog::GetRetention() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_retention;
}

void CServerLog::SetKindMask(std::uint32_t mask)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_mask = mask;
}

void CServerLog::ApplyRetention(const char* current)
{
    const Retention& r = m_retention;
    if (r.maxFiles == 0 && r.maxBytes == 0 && r.maxAgeDays == 0)
        return;
    // This log's files: "<prefix>YYYY-MM-DD hh,mm,ss-NNNN.log"; their names sort by age.
    struct File
    {
        std::string name;
        std::uint64_t bytes;
        std::time_t written;
        bool removed = false;
    };
    std::vector<File> files;
    const std::size_t prefixLength = std::strlen(m_prefix);
    const std::string currentName = std::strrchr(current, '/') ? std::strrchr(current, '/') + 1 : current;
    if (DIR* dir = ::opendir(m_directory))
    {
        while (dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.size() < prefixLength + 24 || name.compare(0, prefixLength, m_prefix) != 0 ||
                !std::isdigit(static_cast<unsigned char>(name[prefixLength])) ||
                name.compare(name.size() - 4, 4, ".log") != 0 || name == currentName)
                continue;
            struct stat st{};
            const std::string path = std::string(m_directory) + "/" + name;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(File{name, static_cast<std::uint64_t>(st.st_size), st.st_mtime});
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
    const std::time_t now = std::time(nullptr);
    std::size_t left = files.size();
    std::uint64_t total = 0;
    for (const File& f : files)
        total += f.bytes;
    const auto remove = [&](File& f) {
        const std::string path = std::string(m_directory) + "/" + f.name;
        f.removed = true;
        --left;
        if (::unlink(path.c_str()) == 0)
            total -= f.bytes;
    };
    for (File& f : files)
        if (r.maxAgeDays != 0 && now - f.written > static_cast<std::time_t>(r.maxAgeDays) * 24 * 60 * 60)
            remove(f);
    for (File& f : files)
        if (!f.removed && r.maxFiles != 0 && left + 1 > r.maxFiles && now - f.written > static_cast<std::time_t>(r.keepRecentSeconds))
            remove(f);
    for (File& f : files)
        if (!f.removed && r.maxBytes != 0 && total > r.maxBytes)
            remove(f);
}
