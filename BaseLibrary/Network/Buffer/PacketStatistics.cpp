/*
 * Counts packets and bytes per command byte in two arrays of relaxed atomics, one per direction,
 * and turns them into a text report. Recv and Send feed the arrays through Count, while
 * FormatReport and the getters take values out through Read. ReportTo makes the directory, looks
 * for the first numbered file with room, and appends the text from FormatReport with its line ends
 * converted. GetInstance hooks Report to process exit, so the shared object needs no explicit call
 * to leave its report.
 */
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"

#include "BaseLibrary/Log/ServerLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace
{
constexpr double MiB = 1048576.0;
constexpr double KiB = 1024.0;
constexpr int MaxFileNumber = 99999;

void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass only measures, the second writes into the grown string. The first
// pass uses up args, so the second needs its own copy. The extra byte holds vsnprintf's terminator
// and is cut off again by the last resize.
void AppendFormat(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0)
    {
        std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        out.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

// Returns the broken-down time by value, so the start and end times of a report can be held side
// by side without sharing localtime's static buffer.
std::tm LocalTime(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// Makes only the last component of the path; mkdir fails if a parent is missing. An existing entry
// counts only if it is a directory.
bool EnsureDirectory(const char* directory)
{
    struct stat st{};
    if (::stat(directory, &st) == 0)
        return S_ISDIR(st.st_mode);
    return ::mkdir(directory, 0755) == 0;
}

void ReportAtExit()
{
    if (!CPacketStatistics::GetInstance().Report())
        std::fprintf(stderr, "packet statistics report could not be written\n");
}
} // namespace

CPacketStatistics& CPacketStatistics::GetInstance()
{
    // Never destroyed: sessions released during exit may still count into it.
    static CPacketStatistics* instance = [] {
        auto* created = new CPacketStatistics();
        // Registered inside the static's initializer, which runs once even when several threads
        // make the first call, so one exit gives one report.
        std::atexit(ReportAtExit);
        return created;
    }();
    return *instance;
}

CPacketStatistics::CPacketStatistics(std::time_t start) : m_start(start)
{
}

void CPacketStatistics::Count(Counter& counter, std::uint64_t bytes, std::uint64_t packets)
{
    counter.bytes.fetch_add(bytes, std::memory_order_relaxed);
    counter.count.fetch_add(packets, std::memory_order_relaxed);
}

CPacketStatistics::Pair CPacketStatistics::Read(const Counter& counter)
{
    // Two separate loads, so the pair is not one snapshot. A double holds whole numbers exactly up
    // to 2^53; larger counters are rounded.
    return {static_cast<double>(counter.bytes.load(std::memory_order_relaxed)),
            static_cast<double>(counter.count.load(std::memory_order_relaxed))};
}

void CPacketStatistics::Recv(std::uint8_t command, std::uint32_t bytes)
{
    // A uint8_t index covers 0 to 255, exactly the array's 256 entries, so no range check is
    // needed.
    Count(m_recv[command], bytes);
}

void CPacketStatistics::Send(std::uint8_t command, std::uint32_t bytes)
{
    Count(m_send[command], bytes);
}

void CPacketStatistics::Send(std::uint8_t command, std::uint64_t bytes, std::uint64_t packets)
{
    Count(m_send[command], bytes, packets);
}

CPacketStatistics::Pair CPacketStatistics::GetRecv(std::uint8_t command) const
{
    return Read(m_recv[command]);
}

CPacketStatistics::Pair CPacketStatistics::GetSend(std::uint8_t command) const
{
    return Read(m_send[command]);
}

std::string CPacketStatistics::FormatReport(std::time_t now) const
{
    // A clock set back before the start gives a duration of 0 instead of a negative one.
    const long long duration = static_cast<long long>(now - m_start) > 0 ? static_cast<long long>(now - m_start) : 0;
    const double perSecond = duration > 0 ? static_cast<double>(duration) : 1.0;
    const std::tm start = LocalTime(m_start);
    const std::tm current = LocalTime(now);

    std::string text;
    // For 3725 seconds the duration reads 3725/3600 = 1 hour, 62 % 60 = 2 minutes, 3725 % 60 = 5
    // seconds. Hours are not split into days: 90000 seconds print as 25hour.
    AppendFormat(text,
                 "\t-- Server Packet Statistics -- \n"
                 "\tLog Start Time    : %04dyear %02dmon %02dday %02dhour %02dmin %02dsec\n"
                 "\tCurrent Log Time  : %04dyear %02dmon %02dday %02dhour %02dmin %02dsec\n"
                 "\tLog Duration      : %02dhour %02dmin %02dsec\n\n",
                 start.tm_year + 1900, start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec,
                 current.tm_year + 1900, current.tm_mon + 1, current.tm_mday, current.tm_hour, current.tm_min,
                 current.tm_sec, static_cast<int>(duration / 3600), static_cast<int>(duration / 60 % 60),
                 static_cast<int>(duration % 60));

    // Both rows are printed by the same two AppendFormat calls, so their placeholders must keep
    // the same order and types as the arguments there.
    struct Direction
    {
        const Counter* counters;
        const char* line;
        const char* total;
    } const directions[] = {
        {m_recv, "\t %3d(0x%02X) : %16.4f : (%16.4fMb / %16.4fKb / %16.4fBytes) : %16.4fBytes/Sec\n",
         "\n Total Data Recv : %16.4fMb / %16.4fKb / %16.4fBytes / %16.4fBytes/Sec\n"
         " Total Count     : %16.4f   / %16.4f(Count/Sec)\n\n"},
        {m_send, "\t %3d(0x%02X) : %16.4fCount : (%16.4fMb / %16.4fKb / %16.4fBytes) : %16.4fBytes/Sec\n",
         "\n Total Data Send : %16.4fMb / %16.4fKb / %16.4fBytes / %16.4fBytes/Sec\n"
         " Total Count     : %16.4f   / %16.4f(Count/Sec)\n\n\n"},
    };
    for (const Direction& d : directions)
    {
        double bytes = 0;
        double count = 0;
        for (int command = 0; command < 256; ++command)
        {
            const Pair p = Read(d.counters[command]);
            // Tests the count, not the bytes, so a command that only had empty packets still gets
            // its line.
            if (p.count == 0)
                continue;
            AppendFormat(text, d.line, command, command, p.count, p.bytes / MiB, p.bytes / KiB, p.bytes,
                         p.bytes / perSecond);
            // Sums the same values that were printed, so the totals match the lines above them
            // even while other threads keep counting.
            bytes += p.bytes;
            count += p.count;
        }
        AppendFormat(text, d.total, bytes / MiB, bytes / KiB, bytes, bytes / perSecond, count, count / perSecond);
    }
    return text;
}

bool CPacketStatistics::Report() const
{
    return ReportTo(ProgramBaseName(), ProgramBaseName(), std::time(nullptr));
}

bool CPacketStatistics::ReportTo(const char* directory, const char* baseName, std::time_t now) const
{
    if (!EnsureDirectory(directory))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Cannot make the statistics directory %s : %s", directory, std::strerror(errno));
        return false;
    }
    std::string path;
    for (int n = 0;; ++n)
    {
        if (n > MaxFileNumber)
        {
            ZIR_LOG(DefaultLog, LOG_ERR, "No statistics file number left in %s", directory);
            return false;
        }
        char name[4096];
        std::snprintf(name, sizeof(name), "%s/Statistics-%s-%05d.log", directory, baseName, n);
        struct stat st{};
        // The size is checked before appending: a file of 52428799 bytes still takes a whole
        // report and ends above the limit, one of 52428800 is passed over. The search starts at 0
        // on each call, so a number whose file was removed is used again.
        if (::stat(name, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < MaxFileBytes)
        {
            path = name;
            break;
        }
    }

    // Text files of the suite end their lines with CR LF.
    std::string text = FormatReport(now);
    std::string content;
    content.reserve(text.size() + text.size() / 16);
    for (char c : text)
    {
        if (c == '\n')
            content += '\r';
        content += c;
    }

    // Append mode keeps earlier reports, and binary mode leaves the line ends as converted above.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Cannot open the statistics file %s : %s", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands left
    // of && so that the file is closed even after a short write.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        ZIR_LOG(DefaultLog, LOG_ERR, "Cannot write the statistics file %s", path.c_str());
    return ok;
}
