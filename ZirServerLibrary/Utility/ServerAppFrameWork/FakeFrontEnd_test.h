/*
 * Stands in for a real console by appending each call to lists that a test reads back as copies.
 * The framework's threads write and the test's thread reads, so one mutex guards the records,
 * while the host pointer and the popup count are atomics. Output also signals a condition
 * variable, which lets a test wait for a line instead of polling.
 */
#pragma once
// A front end for the framework's tests: records what the framework shows and lets a test act as
// the operator through the host it was attached to. Any thread may read the records.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFakeFrontEnd : public IServerConsole
{
public:
    void Attach(IServerConsoleHost* host) override { m_host = host; }
    void Detach() override { m_host = nullptr; }

    bool AddTrayIcon(const CTrayIconRecord& icon) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Recorded before the refusal is decided, so a refused icon still shows up in TrayEvents
        // while Icons stays unchanged.
        m_trayEvents.push_back("add:" + icon.tooltip);
        if (refuseTray)
            return false;
        ++m_icons;
        return true;
    }
    bool RemoveTrayIcon(int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_trayEvents.push_back("remove");
        --m_icons;
        return true;
    }
    void PopupTrayMenu() override { ++popups; }

    bool IsOpenAtStart() const override { return openAtStart; }
    bool OpenWindow(const std::string& title) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_windowEvents.push_back("open:" + title);
        return true;
    }
    void CloseWindow() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_windowEvents.push_back("close");
    }
    void ShowOutput(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_output.push_back(line);
        // Wakes WaitForOutput. ShowInfo has no such signal, so a test has to poll Info.
        m_changed.notify_all();
    }
    void ShowInfo(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_info = text;
    }

    std::vector<std::string> Output() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_output;
    }
    bool WaitForOutput(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The condition is checked before the first wait, so a line recorded earlier returns true
        // at once. The match is on the whole line, not a part of it; on time-out the result is
        // false.
        return m_changed.wait_for(guard, timeout, [&] {
            return std::find(m_output.begin(), m_output.end(), line) != m_output.end();
        });
    }
    std::string Info() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_info;
    }
    std::vector<std::string> TrayEvents() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_trayEvents;
    }
    std::vector<std::string> WindowEvents() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_windowEvents;
    }
    int Icons() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_icons;
    }
    IServerConsoleHost* Host() const { return m_host; }

    // Neither flag is locked or atomic: set them before the framework's main thread starts.
    bool openAtStart = true;
    bool refuseTray = false;
    std::atomic<int> popups{0};

private:
    // Null before Attach and again after Detach, which lets a test see that the framework has let
    // go of the front end.
    std::atomic<IServerConsoleHost*> m_host{nullptr};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_output;
    std::vector<std::string> m_trayEvents;
    std::vector<std::string> m_windowEvents;
    std::string m_info;
    int m_icons = 0;
};
