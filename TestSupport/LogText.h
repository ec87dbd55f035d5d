#pragma once
// Reads back what a CServerLog wrote, so tests can check the exact log lines a piece of code
// produced. Header only: a test that uses it already links the log library.
// CLogMark remembers how much text the log had when it was made; Since() returns what came after.
// Any thread, but the log is flushed on every read, so keep reads out of hot loops.
// ctest runs the tests of one program as separate processes side by side in one directory, and
// the global logs write relative to the working directory: a test program that reads the global
// logs registers CProcessLogDirectory so each process writes and reads only its own files.

#include "BaseLibrary/Log/ServerLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Moves the test process into a working directory of its own (log-<pid> below the current one)
// before the first test runs, and removes it at the end unless a test failed (its logs are then
// kept for reading). Register it at static initialisation, before anything is logged:
//   const auto* g_logDirectory = ::testing::AddGlobalTestEnvironment(new ZirTest::CProcessLogDirectory);
class CProcessLogDirectory : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_parent = std::filesystem::current_path();
        m_own = m_parent / ("log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_own);
        std::filesystem::current_path(m_own);
    }
    void TearDown() override
    {
        DefaultLog.Flush();
        SessionLog.Flush();
        std::error_code ec;
        std::filesystem::current_path(m_parent, ec);
        if (!::testing::UnitTest::GetInstance()->Failed())
            std::filesystem::remove_all(m_own, ec);
    }

private:
    std::filesystem::path m_parent;
    std::filesystem::path m_own;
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
