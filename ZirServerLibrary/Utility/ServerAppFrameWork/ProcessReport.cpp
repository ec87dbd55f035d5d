/*
 * Builds the fixed-size process report and reads two of its texts, the program path and the
 * command line, from /proc. Build starts from a zeroed packet and writes each field at its own
 * offset, so whatever it leaves untouched is sent as zero.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace ZirProcessReport
{
namespace
{
void PutLittleEndian(Report& report, std::size_t offset, std::uint32_t value, std::size_t width)
{
    // Lowest byte first: Size 1064 is 0x0428, so offset 2 gets 0x28 and offset 3 gets 0x04.
    for (std::size_t i = 0; i < width; ++i)
        report[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutText(Report& report, std::size_t offset, std::size_t size, const std::string& text)
{
    // Keeps one byte for the terminator: a 260-byte field takes at most 259. A size of 0 would
    // wrap around.
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(report.data() + offset, text.data(), length);
    // The rest of the field is zero already: the text is terminated.
}
} // namespace

Report Build(std::uint32_t processId, std::uint32_t status, const std::string& programPath,
             const std::string& name, const std::string& commandLine)
{
    Report report{};
    report[0] = static_cast<char>(StartByte);
    report[1] = static_cast<char>(Command);
    PutLittleEndian(report, 2, static_cast<std::uint32_t>(Size), 2);
    // Bytes 4..11 (key and the two reserved words) and 20..23 stay 0.
    PutLittleEndian(report, PidOffset, processId, 4);
    PutLittleEndian(report, StatusOffset, status, 4);
    PutText(report, PathOffset, PathSize, programPath);
    PutText(report, NameOffset, NameSize, name);
    PutText(report, CommandLineOffset, CommandLineSize, commandLine);
    return report;
}

std::string OwnProgramPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    // readlink adds no terminating zero, so the length must come from n; a failure gives an empty
    // string.
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string OwnCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each word ends in a zero byte; dropping the last ones first avoids trailing blanks.
    while (!words.empty() && words.back() == '\0')
        words.pop_back();
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}
} // namespace ZirProcessReport
