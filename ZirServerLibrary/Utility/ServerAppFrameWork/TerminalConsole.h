#pragma once
// The terminal front end of a server: the console's input lines come from standard input (read
// on a thread of its own, one line per command), output lines go to standard output, and the
// tray is left out. End of input stops the reading, never the server. It is the front end of a
// server started with --headless or without a desktop.
// Main thread, except ShowOutput/ShowInfo (any thread).

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

class CTerminalConsole : public IServerConsole
{
public:
    // inputFd: where the lines come from (standard input by default; -1: no input);
    // output: where they go (standard output by default). Both must outlive the object.
    explicit CTerminalConsole(int inputFd = 0, std::FILE* output = stdout);
    // Ends the reading thread.
    ~CTerminalConsole() override;
    CTerminalConsole(const CTerminalConsole&) = delete;
    CTerminalConsole& operator=(const CTerminalConsole&) = delete;

    // Starts reading input lines for host.
    void Attach(IServerConsoleHost* host) override;
    // Ends the reading thread.
    void Detach() override;

    bool AddTrayIcon(const CTrayIconRecord& icon) override;
    bool RemoveTrayIcon(int iconNumber) override;
    void PopupTrayMenu() override {}

    bool IsOpenAtStart() const override { return true; }
    bool OpenWindow(const std::string& title) override;
    void CloseWindow() override {}
    bool CanClose() const override { return false; }
    void ShowOutput(const std::string& line) override;
    void ShowInfo(const std::string&) override {}   // "status" prints it on demand

    // True once the input has ended (or there is none).
    bool IsInputEnded() const { return m_inputEnded.load(); }

private:
    void ReadLoop();

    const int m_inputFd;
    std::FILE* const m_output;
    IServerConsoleHost* m_host = nullptr;
    int m_stopFd = -1;                     // eventfd that ends the reading thread
    std::thread m_reader;
    std::atomic<bool> m_inputEnded{false};
    std::mutex m_outputLock;               // one line at a time on the output
    bool m_outputClosed = false;           // guarded by m_outputLock; the output's reader is gone
};
