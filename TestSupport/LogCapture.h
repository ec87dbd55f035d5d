#pragma once
// A log of its own in a temporary directory, for tests that check what code logs (or that it
// logs nothing). Header-only: a test using it links BaseLibrary_Log. Hand Log() to the code under
// test, then read Text(), which flushes and returns everything written so far.

#include "BaseLibrary/Log/ServerLog.h"
#include "TestSupport/TempDir.h"

#include <filesystem>
#include <string>

namespace ZirTest
{
class LogCapture
{
public:
    LogCapture() : m_log("Capture", m_dir.Path().string().c_str()) {}
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CServerLog& Log() { return m_log; }
    CServerLog* LogPtr() { return &m_log; }

    // Everything logged so far (all files of the log's directory, in name order).
    std::string Text()
    {
        m_log.Flush();
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path(), ec))
            if (entry.is_regular_file())
                text += ReadFile(entry.path());
        return text;
    }

private:
    TempDir m_dir; // declared first: the log writes into it until it is destroyed
    CServerLog m_log;
};
} // namespace ZirTest
