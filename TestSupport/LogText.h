#pragma once
// Reads back what a CServerLog wrote, so tests can check the exact log lines a piece of code
// produced. Header only: a test that uses it already links the log library.
// CLogMark remembers how much text the log had when it was made; Since() returns what came after.
// Any thread, but the log is flushed on every read, so keep reads out of hot loops.

#include "BaseLibrary/Log/ServerLog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ZirTest
{
// Everything the log has written to its files so far (flushed first), oldest file first.
inline std::string LogText(CServerLog& log)
{
    log.Flush();
    std::error_code ec;
    std::filesystem::path dir(log.Directory());
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(log.Prefix(), 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0)
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

class CLogMark
{
public:
    explicit CLogMark(CServerLog& log) : m_log(log), m_start(LogText(log).size()) {}

    // Text logged since the mark was made.
    std::string Since() const
    {
        std::string text = LogText(m_log);
        return text.size() > m_start ? text.substr(m_start) : std::string();
    }

private:
    CServerLog& m_log;
    std::size_t m_start;
};

// Number of times `needle` occurs in `text`.
inline int CountOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}
} // namespace ZirTest
