#pragma once
// The application base of every server of the game: a program derives from it, fills
// ApplicationSpecificInit (open listeners, connect to peers, start process threads, register
// console commands and window-message handlers) and calls Initialize, then ProcessMessage.
// The framework owns the main thread's window (a message queue) and its handler table, the front
// end (tray icon and console, or the terminal), the network engine, the command factory and the
// list of commands waiting to run, the channel to the local agent with the process report every
// five seconds, and the process threads, which it stops in order at shutdown. Under a service
// manager it says when the server is ready, what it is doing and that its process thread is alive
// (CServiceNotify), and that it stops. SIGINT and SIGTERM stop it in order; SIGHUP reloads.
//
// Threads: Initialize, ProcessMessage, AddMsgProc, AddConsoleCommand and the destructor on the
// main thread; AddProcessThread on the main thread (during ApplicationSpecificInit); PrintOutput,
// PrintInfo, SendToBailiff, SendProcessInfo, PostQuit and the accessors from any thread.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ConsoleWindow.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/MsgProcessMgr.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class CBufferFactory;
class CCommandFactory;
class CCommandProcess;
class CIOCPNet;
class CServiceNotify;
class CSysTray;
class CThread;

// What a framework's process threads share with it: whether it runs, and the gate that keeps its
// parts from being destroyed while a pulse uses them. Process threads co-own it, so a thread that
// outlives the shutdown finds the framework stopped instead of touching freed memory.
class CFrameworkRunState
{
public:
    enum : unsigned { FLAG_INITIALIZED = 1, FLAG_DESTROYED = 2 };

    bool IsRunning() const { return m_flags.load() == FLAG_INITIALIZED; }
    unsigned GetFlags() const { return m_flags.load(); }
    void SetFlag(unsigned flag) { m_flags.fetch_or(flag); }

    // Shared by a pulse round; taken exclusively to destroy the parts.
    std::shared_timed_mutex m_partsGate;

private:
    std::atomic<unsigned> m_flags{0};
};

class CServerWindowFramework : private IServerConsoleHost
{
public:
    static constexpr std::size_t MaxNameLength = 259;
    static constexpr std::size_t MaxPrintLength = 8191;
    static constexpr std::uint32_t ProcessThreadWaitMs = 2000;
    // Registered messages of the framework's window.
    static constexpr const char* SendToBailiffMessageName = "Send WM_COPYDATAMessage";
    static constexpr const char* InputLineMessageName = "ConsoleWindowInputLine";

    // Creates the default objects: command list, command factory, network engine, handler table
    // and buffer factory.
    CServerWindowFramework();
    // Stops process threads still running, then destroys the parts (if ProcessMessage did not).
    virtual ~CServerWindowFramework();
    CServerWindowFramework(const CServerWindowFramework&) = delete;
    CServerWindowFramework& operator=(const CServerWindowFramework&) = delete;

    // The front end (tray and console window, or terminal). Set before Initialize; without one the
    // framework uses the terminal console on standard input and output.
    void SetConsoleFrontEnd(std::unique_ptr<IServerConsole> frontEnd);

    // The start-up: timer resolution, window, tray icon (menu menuId of ZirMenuResource, its first
    // submenu), handler table, network engine with its workers, then ApplicationSpecificInit and
    // the first process report. Each failure is logged; false then. instance is kept for the
    // application (the platform needs none).
    [[nodiscard]] bool Initialize(void* instance, const char* name, const char* commandLine, int iconId,
                                  int menuId);

    // Runs the message loop until the quit message, then shuts the server down: "finish server",
    // request table shut down, process threads stopped (2000 ms each), "finish process threads",
    // parts destroyed. Main thread.
    void ProcessMessage();

    // Takes ownership of thread in every case and starts it; false when it is null or does not
    // start (it is then destroyed, once it has ended if someone else had started it). Main thread.
    [[nodiscard]] bool AddProcessThread(std::unique_ptr<CThread> thread);
    // How long stopping waits for a process thread to end, and for one inside its pulse to
    // leave it (ProcessThreadWaitMs; a test of a stuck thread waits less). Main thread.
    void SetProcessThreadWaitMs(std::uint32_t ms) { m_processThreadWaitMs = ms; }

    // Copies length bytes (taken as an unsigned 16-bit value) into a buffer and posts it to the
    // window, which sends it to the agent. False when the buffer or the post fails. Any thread.
    [[nodiscard]] bool SendToBailiff(const void* data, std::uint32_t length);
    // Builds the process report and hands it to SendToBailiff. Any thread.
    void SendProcessInfo();

    // Format (printf, at most 8191 characters) and hand a non-empty text to the console's output
    // list or information box. Any thread.
    void PrintOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Adds a handler for a window message; the table owns it in every case. False when the number
    // has one already or the table is gone. Main thread.
    [[nodiscard]] bool AddMsgProc(std::uint32_t message, std::unique_ptr<CMsgProc> proc);
    // Adds a console command standing for a tray-menu item (see CConsoleWindow); false before
    // Initialize. Main thread.
    [[nodiscard]] bool AddConsoleCommand(const char* name, const char* help, std::uint32_t menuCommand);
    [[nodiscard]] bool AddConsoleCommand(const char* name, const char* help, CConsoleWindow::ConsoleAction action);

    // Ends the message loop (the tray menu's exit). Any thread.
    void PostQuit(int exitCode = 0);

    // Parts, for the derived class. Null once destroyed (the window and the console also before
    // Initialize). Any thread; use them from the threads their own headers allow.
    CIOCPNet* GetIOCPNet();
    CCommandFactory* GetCommandFactory();
    CCommandProcess* GetCommandProcess();
    CBufferFactory* GetBufferFactory();
    CMsgProcessMgr* GetMsgProcessMgr();
    CConsoleWindow* GetConsoleWindow();
    CSysTray* GetSysTray();
    CMessageQueue* GetWindow();
    IServerConsole* GetConsoleFrontEnd();
    // The service manager's notifier (it does nothing when no manager listens). Any thread.
    CServiceNotify& GetServiceNotify() { return *m_serviceNotify; }

    // Keeps the service manager's watchdog fed and, every two seconds, its status line fresh
    // (MakeServiceStatus). Called by every process thread once per pulse. Process thread.
    void PulseServiceManager(std::uint32_t pulseCount, std::uint32_t ticksPerSecond);

    bool IsRunning() const { return m_runState->IsRunning(); }
    const std::shared_ptr<CFrameworkRunState>& GetRunState() const { return m_runState; }
    const char* GetName() const { return m_name.c_str(); }
    std::uint32_t GetStatus() const { return m_status; }
    void* GetInstance() const { return m_instance; }
    int GetMenuId() const { return m_menuId; }
    std::size_t GetProcessThreadCount() const { return m_processThreads.size(); }
    // After the message loop: a process thread kept its pulse past the wait, so the parts (and
    // whatever that thread uses) were left alive. Main thread.
    bool ArePartsLeftAlive() const { return m_partsLeftAlive; }

    // The command line of a program entry: the arguments after the program name, joined with
    // blanks (what the framework hands to ApplicationSpecificInit).
    static std::string MakeCommandLine(int argc, char** argv);

protected:
    // The application's start-up, after the window, the tray icon, the handler table and the
    // network engine with its workers exist and before the message loop runs. Main thread.
    virtual bool ApplicationSpecificInit(const char* commandLine) = 0;

    // The status line the service manager shows with the readiness (main thread, right after
    // ApplicationSpecificInit) and every two seconds after (process thread). Empty: none.
    virtual std::string MakeReadyStatus() { return std::string(); }
    virtual std::string MakeServiceStatus() { return std::string(); }

    // SIGHUP: writes and reopens the logs (so that nothing buffered is lost and a rotation tool
    // may move the files away), then runs the console command "reload" on the process thread
    // when the server has one. Main thread.
    virtual void OnReloadSignal();

private:
    struct CParts;

    bool InitializeFramework(void* instance, const char* name, int iconId, int menuId);
    std::intptr_t WindowProc(const ZirMessage& message);
    void StopProcessThreads();
    void DestroyParts();

    // IServerConsoleHost: the front end's reports, posted to the window. Any thread.
    void PostInputLine(const std::string& line) override;
    void PostMenuCommand(std::uint32_t command) override;
    void PostWindowClosed() override;

    const std::shared_ptr<CFrameworkRunState> m_runState;
    // Made first and kept to the end: any thread may notify while the parts come and go.
    const std::unique_ptr<CServiceNotify> m_serviceNotify;
    std::atomic<bool> m_readySent{false};   // set by Initialize once READY=1 went out
    std::unique_ptr<CParts> m_parts;          // reset (under the exclusive gate) at destruction
    bool m_partsDestroyed = false;            // main thread
    std::uint32_t m_processThreadWaitMs = ProcessThreadWaitMs;   // main thread
    bool m_partsLeftAlive = false;            // main thread; a thread kept its pulse past the wait
    std::vector<std::unique_ptr<CThread>> m_processThreads;   // main thread
    std::unique_ptr<IServerConsole> m_pendingFrontEnd;

    // Constant once Initialize has begun.
    std::string m_name;
    void* m_instance = nullptr;
    int m_menuId = 0;
    const std::uint32_t m_status = 0;         // carried by the process report; nothing changes it
    const std::string m_programPath;
    const std::string m_commandLine;
};
