#pragma once
// Buffered text log of every program of the suite. A log collects entries in a 256 KiB buffer
// and writes it to a file of its own (<base>/<prefix>YYYY-MM-DD hh,mm,ss-NNNN.log) when the
// buffer is nearly full, when a detailed SER entry arrives, on Flush() and when destroyed.
// A file that grows past 100 MiB is closed and the next content goes to a new one. Entries end
// with CR LF. There is no writer thread: the thread that logs also writes, under the log's lock.
// Any thread may log; formatting happens outside the lock.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// Kinds of entries; the index selects the [Ty-...] text and the bit of the enable mask.
enum LogKind : unsigned
{
    LOG_NOR = 0,   // closing entry of every log
    LOG_RUL = 1,
    LOG_INF = 2,   // statistics reports
    LOG_DET = 3,   // tracing
    LOG_SER = 4,   // server start and end; written to the file at once when detailed
    LOG_ERR = 5,
    LOG_DBG = 6,
    LOG_WRN = 7,
};

class CServerLog
{
public:
    static constexpr std::size_t BufferSize = 0x40000;       // 262144 bytes
    static constexpr std::size_t WriteOutThreshold = 0x3E000; // 253952 bytes
    static constexpr std::uint32_t MaxFileBytes = 0x6400000;  // a file may hold this much; one more byte rotates
    static constexpr std::size_t LocalAreaSize = 16384;       // per-entry formatting area (on the caller's stack)
    static constexpr std::size_t MaxNameLength = 259;

    // A null prefix or directory stands for the program's base name; both are cut to
    // MaxNameLength characters. The directory is relative to the working directory at the
    // time of the first write-out and is created (one level) when missing.
    CServerLog(const char* prefix = nullptr, const char* directory = nullptr);
    // Appends the closing entry, writes what is buffered and closes the file. No other thread
    // may be logging to this object any more.
    ~CServerLog();
    CServerLog(const CServerLog&) = delete;
    CServerLog& operator=(const CServerLog&) = delete;

    // Short entry. Any thread.
    void Log(LogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void VLog(LogKind kind, const char* format, va_list args);

    // Detailed entry with routine, source file and line. Any thread. Prefer the ZIR_LOG macros.
    // A detailed SER entry is written to the file at once.
    void DetailLog(LogKind kind, const char* routine, const char* sourceFile, int line,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));
    void VDetailLog(LogKind kind, const char* routine, const char* sourceFile, int line,
                    const char* format, va_list args);

    // Writes the buffered entries to the file now (opening one if none is open yet). Any thread.
    void Flush();

    // Which older files of this log's prefix its directory keeps. Whenever a new file is opened
    // the others are looked at, oldest first: a file last written more than maxAgeDays ago goes;
    // beyond maxFiles files (the new one counted) the oldest go, but never one written within the
    // last keepRecentSeconds, so that a burst of starts (a restart loop) cannot remove the log of
    // the first failure; and the older files may hold at most maxBytes together, the limit that
    // keeps a small disk safe from an outsider who makes the server log a lot. 0 switches a
    // limit off. Any thread.
    struct Retention
    {
        unsigned maxFiles = 64;
        std::uint64_t maxBytes = 256ull * 1024 * 1024;
        std::uint32_t maxAgeDays = 30;
        std::uint32_t keepRecentSeconds = 24 * 60 * 60;
    };
    void SetRetention(const Retention& retention);
    Retention GetRetention() const;

    // Writes what is buffered and closes the current file; the next write-out opens a new one
    // (after an operator or a rotation tool moved the old one away). Nothing is lost. Any thread.
    void Reopen();

    // Sees every entry as it is appended (with its CR LF), under the log's lock, in the order of
    // the file: the journal sink. The function must not log and must not wait on anything outside
    // the process. Null removes it. One sink for every log of the process. Any thread.
    using EntrySink = void (*)(const CServerLog& log, LogKind kind, const char* entry, std::size_t length);
    static void SetEntrySink(EntrySink sink);

    // Kinds that are written (bit n: kind n). All by default. Any thread.
    void SetKindMask(std::uint32_t mask);

    // Called once when writing the log fails (no file can be opened, or a write fails), and once
    // more when writing works again, with one line saying so; the buffered entries are kept and
    // written at the next write-out as long as they fit. The default prints to the standard
    // error stream. The function runs under the log's lock and must not log to this log. Any
    // thread; one reporter for every log of the process.
    using FailureReporter = void (*)(const char* line);
    static void SetFailureReporter(FailureReporter reporter);
    // Whether the last write-out failed. Any thread.
    bool IsFailing() const;

    // Observers, mainly for tests. Any thread.
    std::size_t BufferedBytes() const;
    std::uint32_t FileBytes() const;
    const char* Prefix() const { return m_prefix; }
    const char* Directory() const { return m_directory; }

protected:
    // Test seam: pretends the current file already holds `bytes`, so the size rotation can be
    // checked without writing 100 MiB. Any thread.
    void PresetFileBytesForTest(std::uint32_t bytes);

private:
    // Appends head (cut to the free space) and then the formatted tail under the lock.
    void Append(LogKind kind, const char* head, std::size_t length, bool detailed, bool writeAtOnce, const char* routine,
                const char* sourceFile, int line);
    void WriteOut();           // m_lock held
    bool OpenNewFile();        // m_lock held
    void ApplyRetention(const char* current);   // m_lock held
    void ReportFailure(bool failing, int error); // m_lock held

    // Guards every field below (reentrant: the destructor logs its closing entry while holding it).
    mutable std::recursive_mutex m_lock;
    int m_file = -1;
    std::uint32_t m_fileBytes = 0;
    std::uint32_t m_used = 0;   // never more than BufferSize
    std::uint32_t m_mask = 0xFFFFFFFFu;
    Retention m_retention;
    bool m_failing = false;   // a failure has been reported and no write has worked since
    char m_prefix[MaxNameLength + 1] = {};
    char m_directory[MaxNameLength + 1] = {};
    // BufferSize bytes of entries plus one for the terminator the formatter writes.
    std::unique_ptr<char[]> m_buffer;
};

// The running program's file, from /proc/self/exe ("program" when it cannot be read). Any thread.
const char* ProgramPath();
// The base name of the running program (its file name without directory and without the
// extension after its last '.'). Any thread.
const char* ProgramBaseName();

// The process-wide logs. They are constructed before and destroyed after every other global
// object, so any code, including other globals' destructors, may log.
extern CServerLog DefaultLog;
extern CServerLog SessionLog;
extern CServerLog SiegeLog;

// Formats a message exactly as Log/DetailLog store it between an entry's brackets (printf rules;
// a literal "0x" in front of "%p" is dropped, because this C library's "%p" begins with "0x"
// already). Returns what snprintf returns. Any thread; tests build expected log lines with it.
int ZirLogFormat(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Qualified name of the enclosing function ("CSession::Process") from the compiler's
// pretty function text (cut at 511 characters); the result lives in thread-local storage until
// the next call, and the storage stays usable in thread_local destructors and atexit handlers.
const char* ZirRoutineName(const char* prettyFunction);

// Detailed entry whose routine, file and line are those of the caller.
#define ZIR_LOG(log, kind, ...) \
    (log).DetailLog((kind), ZirRoutineName(__PRETTY_FUNCTION__), __FILE__, __LINE__, __VA_ARGS__)
// Detailed entry with a routine name given by the caller (for names the compiler cannot give,
// such as a function object's "operator`()'").
#define ZIR_LOG_AS(log, kind, routine, ...) \
    (log).DetailLog((kind), (routine), __FILE__, __LINE__, __VA_ARGS__)
