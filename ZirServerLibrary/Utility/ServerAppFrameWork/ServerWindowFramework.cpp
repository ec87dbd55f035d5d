#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

#include "BaseLibrary/Crash/ExceptionReport.h"
#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "BaseLibrary/Network/Dispatch/ServerRequest.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Platform/AgentChannel/AgentChannel.h"
#include "BaseLibrary/Platform/QuitSignal/QuitSignal.h"
#include "BaseLibrary/Platform/ServiceNotify/ServiceNotify.h"
#include "BaseLibrary/Thread/Thread.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/BailiffMsgProc.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/SysTray.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

struct CServerWindowFramework::CParts
{
    // The default objects, made by the constructor.
    std::unique_ptr<CCommandProcess> commandProcess;
    std::unique_ptr<CCommandFactory> commandFactory;
    std::unique_ptr<CIOCPNet> iocpNet;
    std::unique_ptr<CMsgProcessMgr> msgProcessMgr;
    std::unique_ptr<CBufferFactory> bufferFactory;
    // Made by InitializeFramework.
    std::unique_ptr<CMessageQueue> window;
    std::unique_ptr<CAgentChannel> agentChannel;
    std::unique_ptr<IServerConsole> frontEnd;
    std::unique_ptr<CSysTray> sysTray;
    std::unique_ptr<CConsoleWindow> consoleWindow;
    std::unique_ptr<CQuitSignal> quitSignal;
};

namespace
{
// Objects that must never be freed because a thread that did not end in time may still use them.
// Reachable from here until the process exits.
std::mutex g_keptAliveLock;
std::vector<std::shared_ptr<void>>* g_keptAlive = nullptr;

template <class T>
void KeepAliveUntilExit(T* object)
{
    std::lock_guard<std::mutex> guard(g_keptAliveLock);
    if (g_keptAlive == nullptr)
        g_keptAlive = new std::vector<std::shared_ptr<void>>;
    // A shared_ptr that is never destroyed: the vector itself is never freed.
    g_keptAlive->emplace_back(object, [](void*) {});
}

// The buffer of a "Send WM_COPYDATAMessage" goes back to its factory once the message is done.
void ReleaseBuffer(std::uint32_t, std::uintptr_t, std::intptr_t lParam)
{
    const CBufferPtr buffer(reinterpret_cast<CBuffer*>(lParam));
}

// A block received from the agent, as the WM_COPYDATA message carries it.
struct CopyDataBlock
{
    COPYDATASTRUCT header;
    std::string bytes;
};

// A posted message's payload is the message's own until it is done.
void DeleteCopyData(std::uint32_t, std::uintptr_t, std::intptr_t lParam)
{
    const std::unique_ptr<CopyDataBlock> block(reinterpret_cast<CopyDataBlock*>(lParam));
}

void DeleteInputLine(std::uint32_t, std::uintptr_t, std::intptr_t lParam)
{
    const std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
}

// The platform's timer already ticks in milliseconds: querying and raising it cannot fail.
bool GetTimerResolutionRange(unsigned& minimum, unsigned& maximum)
{
    minimum = 1;
    maximum = 1000000;
    return true;
}

bool RaiseTimerResolution(unsigned)
{
    return true;
}

std::uint32_t SendToBailiffMessage()
{
    static const std::uint32_t message =
        CMessageQueue::RegisterMessage(CServerWindowFramework::SendToBailiffMessageName);
    return message;
}

std::uint32_t ReloadSignalMessage()
{
    static const std::uint32_t message = CMessageQueue::RegisterMessage("ReloadSignal");
    return message;
}

std::uint32_t InputLineMessage()
{
    static const std::uint32_t message = CMessageQueue::RegisterMessage(CServerWindowFramework::InputLineMessageName);
    return message;
}

// The first submenu of a menu resource: what a right click on the tray icon shows.
const CMenuItem* TrayMenuOf(int menuId)
{
    const CMenuItem* menu = ZirMenuResource::Find(menuId);
    if (menu == nullptr || menu->items.empty() || !menu->items.front().IsSubmenu())
        return nullptr;
    return &menu->items.front();
}
} // namespace

CServerWindowFramework::CServerWindowFramework()
    : m_runState(std::make_shared<CFrameworkRunState>()),
      // The programs a server starts do not speak for it to the service manager.
      m_serviceNotify(std::make_unique<CServiceNotify>(true)),
      m_parts(std::make_unique<CParts>()),
      m_programPath(ZirProcessReport::OwnProgramPath()),
      m_commandLine(ZirProcessReport::OwnCommandLine())
{
    m_parts->commandProcess.reset(new (std::nothrow) CCommandProcess);
    m_parts->commandFactory.reset(new (std::nothrow) CCommandFactory);
    m_parts->iocpNet.reset(new (std::nothrow) CIOCPNet);
    m_parts->msgProcessMgr.reset(new (std::nothrow) CMsgProcessMgr);
    m_parts->bufferFactory.reset(new (std::nothrow) CBufferFactory);
}

CServerWindowFramework::~CServerWindowFramework()
{
    // Threads first: their pulses use the parts.
    StopProcessThreads();
    DestroyParts();
    // A thread that never left its pulse may still use the parts (and reach them through this
    // object's accessors): they are never freed.
    if (m_partsLeftAlive)
        KeepAliveUntilExit(m_parts.release());
}

void CServerWindowFramework::SetConsoleFrontEnd(std::unique_ptr<IServerConsole> frontEnd)
{
    m_pendingFrontEnd = std::move(frontEnd);
}

bool CServerWindowFramework::Initialize(void* instance, const char* name, const char* commandLine, int iconId,
                                        int menuId)
{
    // Every server on the framework leaves a crash report. Enabled before the framework starts
    // its threads, so that each of them gets the signal stack a stack overflow needs.
    CExceptionReport::GetInstance().Enable();
    const char* failure = nullptr;
    unsigned minimum = 0;
    unsigned maximum = 0;
    if (!m_parts || !m_parts->commandProcess || !m_parts->commandFactory || !m_parts->iocpNet ||
        !m_parts->msgProcessMgr || !m_parts->bufferFactory)
        failure = "Create defaultobject failed";
    else if (!GetTimerResolutionRange(minimum, maximum))
        failure = "Get timer resolution failed";
    else if (!RaiseTimerResolution(std::min(maximum, std::max(1u, minimum))))
        failure = "Set timer resolution failed";
    else if (!InitializeFramework(instance, name, iconId, menuId))
        failure = "InitialzeFramework failed";
    else if (!ApplicationSpecificInit(commandLine != nullptr ? commandLine : ""))
        failure = "ApplicationSpecificInit failed";

    if (failure != nullptr)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/ServerWindowFramework initialize failed - %s",
                static_cast<void*>(this), failure);
        return false;
    }
    SendProcessInfo();
    // Listeners, database and process threads are up: the service manager may count it started.
    (void)m_serviceNotify->Ready(MakeReadyStatus());
    m_readySent.store(true);
    return true;
}

bool CServerWindowFramework::InitializeFramework(void* instance, const char* name, int iconId, int menuId)
{
    if ((m_runState->GetFlags() & CFrameworkRunState::FLAG_INITIALIZED) != 0)
        return true;
    if ((m_runState->GetFlags() & CFrameworkRunState::FLAG_DESTROYED) != 0)
        return false;

    const char* text = name != nullptr ? name : "";
    m_name.assign(text, strnlen(text, MaxNameLength));
    m_instance = instance;
    m_menuId = menuId;

    CParts& parts = *m_parts;
    parts.window.reset(new (std::nothrow) CMessageQueue);
    if (!parts.window)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "CreateWindow failed. ErrorCode:%d", ENOMEM);
        return false;
    }
    // Blocks from the agent arrive on the channel's thread and are handled on the main thread.
    CMessageQueue* window = parts.window.get();
    parts.agentChannel.reset(new (std::nothrow) CAgentChannel([window](const char* data, std::size_t length) {
        std::unique_ptr<CopyDataBlock> block(new (std::nothrow) CopyDataBlock);
        if (!block)
            return;
        block->bytes.assign(data, length);
        block->header = COPYDATASTRUCT{0, static_cast<std::uint32_t>(length), block->bytes.data()};
        // The message deletes it when done, or at once when it cannot be posted.
        (void)window->Post(WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&block.release()->header), DeleteCopyData);
    }));
    if (!parts.agentChannel)
        return false;

    parts.frontEnd = m_pendingFrontEnd ? std::move(m_pendingFrontEnd) : std::make_unique<CTerminalConsole>();
    const CMenuItem* trayMenu = TrayMenuOf(menuId);
    parts.sysTray.reset(new (std::nothrow) CSysTray(*parts.frontEnd, trayMenu));
    parts.consoleWindow.reset(new (std::nothrow) CConsoleWindow(*parts.frontEnd, *parts.commandProcess,
                                                                *parts.commandFactory, *window, trayMenu));
    if (!parts.sysTray || !parts.consoleWindow)
        return false;
    parts.frontEnd->Attach(this);
    if (parts.frontEnd->IsOpenAtStart() && !parts.consoleWindow->Open(m_name.c_str()))
        return false;

    if (!parts.sysTray->AddIcon(m_name.c_str(), iconId, iconId))
        return false;

    if (!parts.msgProcessMgr->AddMsgProc(SendToBailiffMessage(), std::make_unique<CSendToBailiff>(*parts.agentChannel)) ||
        !parts.msgProcessMgr->AddMsgProc(WM_COPYDATA, std::make_unique<CRecvCommandFromBailiff>(*this)))
        return false;

    // SIGINT and SIGTERM do what the console's "exit" does. A second framework in one process
    // (tests) leaves the signals to the first.
    parts.quitSignal = std::make_unique<CQuitSignal>();
    // SIGHUP reloads (on the main thread, as the console's commands start there).
    (void)parts.quitSignal->Install([this](int signal) {
        if (signal != SIGHUP)
            PostInputLine("exit");
        else if (CMessageQueue* queue = GetWindow())
            (void)queue->Post(ReloadSignalMessage(), 0, 0);
    });

    if (!parts.iocpNet->Initialize())
        return false;

    m_runState->SetFlag(CFrameworkRunState::FLAG_INITIALIZED);
    return true;
}

std::intptr_t CServerWindowFramework::WindowProc(const ZirMessage& message)
{
    CParts& parts = *m_parts;
    if (message.message == WM_DESTROY)
    {
        parts.window->PostQuit(0);
        return 0;
    }
    if (parts.msgProcessMgr)
    {
        if (CMsgProc* proc = parts.msgProcessMgr->FindMsgProc(message.message))
            return (*proc)(*parts.window, message.message, message.wParam, message.lParam);
    }
    if (message.message == CSysTray::NotifyMessage())
    {
        if (message.lParam == CSysTray::RightButtonUp && parts.sysTray && parts.frontEnd)
            parts.frontEnd->PopupTrayMenu();
        return 0;
    }
    if (message.message == ReloadSignalMessage())
    {
        OnReloadSignal();
        return 0;
    }
    if (message.message == InputLineMessage())
    {
        if (parts.consoleWindow && message.lParam != 0)
            parts.consoleWindow->HandleInputLine(*reinterpret_cast<const std::string*>(message.lParam));
        return 0;
    }
    return 0;
}

void CServerWindowFramework::ProcessMessage()
{
    if (!m_parts || !m_parts->window || !m_parts->frontEnd || m_partsDestroyed)
        return;
    m_parts->frontEnd->RunMessageLoop(*m_parts->window, [this](ZirMessage& message) { WindowProc(message); });
    (void)m_serviceNotify->Stopping();

    ZIR_LOG(DefaultLog, LOG_SER, "this:0x%p/finish server", static_cast<void*>(this));
    ZIR_LOG(SessionLog, LOG_SER, "this:0x%p/finish server", static_cast<void*>(this));

    CServerRequest& requests = CServerRequest::GetInstance();
    requests.SetShutdown();
    requests.RemoveAll();

    StopProcessThreads();
    ZIR_LOG(DefaultLog, LOG_SER, "this:0x%p/finish process threads", static_cast<void*>(this));

    DestroyParts();
}

namespace
{
// Stops a thread and frees it once it has ended; one that does not end within the wait is never
// freed, which would pull the object from under its running body. False then.
bool StopAndFree(std::unique_ptr<CThread> thread, std::uint32_t waitMs)
{
    thread->Stop();
    if (thread->WaitFor(waitMs))
        return true;
    KeepAliveUntilExit(thread.release());
    return false;
}
} // namespace

void CServerWindowFramework::StopProcessThreads()
{
    for (std::unique_ptr<CThread>& thread : m_processThreads)
    {
        void* address = thread.get();
        if (!StopAndFree(std::move(thread), m_processThreadWaitMs))
            ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Process thread did not end in %u ms; left running", address,
                    m_processThreadWaitMs);
    }
    m_processThreads.clear();
}

void CServerWindowFramework::DestroyParts()
{
    if (m_partsDestroyed)
        return;
    m_partsDestroyed = true;

    // A process thread left running may be inside a pulse: wait for its round to end (bounded),
    // and mark the framework destroyed so that its next round ends the thread instead.
    std::unique_lock<std::shared_timed_mutex> gate(m_runState->m_partsGate, std::defer_lock);
    const bool exclusive = gate.try_lock_for(std::chrono::milliseconds(m_processThreadWaitMs));
    m_runState->SetFlag(CFrameworkRunState::FLAG_DESTROYED);

    CParts& parts = *m_parts;
    // Nothing may call back into the framework from here on, not even when its parts are left
    // alive: the operator's input and the quit signal report to this object, which is about to go.
    if (parts.quitSignal)
        parts.quitSignal->Uninstall();
    if (parts.frontEnd)
        parts.frontEnd->Detach();

    if (!exclusive)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/A process thread is still inside its pulse; framework parts left alive",
                static_cast<void*>(this));
        if (parts.sysTray)
            parts.sysTray->RemoveIcon();
        m_partsLeftAlive = true;
        return;
    }

    if (parts.iocpNet)
        parts.iocpNet->Destroy();
    parts.iocpNet.reset();
    parts.msgProcessMgr.reset();
    parts.sysTray.reset();
    parts.agentChannel.reset();
    parts.window.reset();   // drops the messages still waiting, releasing what they carry
    parts.consoleWindow.reset();
    parts.frontEnd.reset();
    parts.quitSignal.reset();
    parts.commandProcess.reset();   // waiting commands are destroyed unrun
    parts.commandFactory.reset();
    parts.bufferFactory.reset();
}

bool CServerWindowFramework::AddProcessThread(std::unique_ptr<CThread> thread)
{
    if (!thread)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Process thread pointer is 0", static_cast<void*>(nullptr));
        return false;
    }
    if (!thread->Start())
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/Process thread start failed", static_cast<void*>(thread.get()));
        // One that someone else started runs on: it is freed only once it has ended.
        if (thread->IsStarted())
            (void)StopAndFree(std::move(thread), m_processThreadWaitMs);
        return false;
    }
    m_processThreads.push_back(std::move(thread));
    return true;
}

bool CServerWindowFramework::SendToBailiff(const void* data, std::uint32_t length)
{
    const std::size_t size = static_cast<std::uint16_t>(length);
    CBufferFactory* factory = GetBufferFactory();
    CMessageQueue* window = GetWindow();
    if (data == nullptr || factory == nullptr || window == nullptr)
        return false;
    // Goes back to its factory on every way out, until the posted message carries it.
    CBufferPtr buffer(factory->Create(size));
    if (!buffer)
        return false;
    std::memcpy(buffer->wr_ptr(), data, size);
    buffer->wr_ptr(size);
    // The message releases the buffer when it is done, or at once when it cannot be posted.
    return window->Post(SendToBailiffMessage(), 0, reinterpret_cast<std::intptr_t>(buffer.release()), ReleaseBuffer);
}

void CServerWindowFramework::SendProcessInfo()
{
    const ZirProcessReport::Report report = ZirProcessReport::Build(
        static_cast<std::uint32_t>(getpid()), m_status, m_programPath, m_name, m_commandLine);
    (void)SendToBailiff(report.data(), static_cast<std::uint32_t>(report.size()));
}

void CServerWindowFramework::PrintOutput(const char* format, ...)
{
    CConsoleWindow* console = GetConsoleWindow();
    if (console == nullptr)
        return;
    // The console formats, caps at its text length and drops an empty text itself.
    va_list args;
    va_start(args, format);
    console->VPrintOutput(format, args);
    va_end(args);
}

void CServerWindowFramework::PrintInfo(const char* format, ...)
{
    CConsoleWindow* console = GetConsoleWindow();
    if (console == nullptr)
        return;
    // The console formats, caps at its text length and drops an empty text itself.
    va_list args;
    va_start(args, format);
    console->VPrintInfo(format, args);
    va_end(args);
}

bool CServerWindowFramework::AddMsgProc(std::uint32_t message, std::unique_ptr<CMsgProc> proc)
{
    CMsgProcessMgr* table = GetMsgProcessMgr();
    return table != nullptr && table->AddMsgProc(message, std::move(proc));
}

bool CServerWindowFramework::AddConsoleCommand(const char* name, const char* help, std::uint32_t menuCommand)
{
    CConsoleWindow* console = GetConsoleWindow();
    return console != nullptr && console->AddConsoleCommand(name, help, menuCommand);
}

bool CServerWindowFramework::AddConsoleCommand(const char* name, const char* help,
                                               CConsoleWindow::ConsoleAction action)
{
    CConsoleWindow* console = GetConsoleWindow();
    return console != nullptr && console->AddConsoleCommand(name, help, std::move(action));
}

void CServerWindowFramework::OnReloadSignal()
{
    DefaultLog.Reopen();
    SessionLog.Reopen();
    // Written at once: the new files exist from here on.
    ZIR_LOG(DefaultLog, LOG_SER, "this:0x%p/SIGHUP: logs reopened, reloading", static_cast<void*>(this));
    ZIR_LOG(SessionLog, LOG_SER, "this:0x%p/SIGHUP: logs reopened", static_cast<void*>(this));
    CCommandFactory* factory = GetCommandFactory();
    CCommandProcess* commands = GetCommandProcess();
    static const char Reload[] = "reload";
    if (factory == nullptr || commands == nullptr)
        return;
    if (CCommand* command = factory->Create(Reload, sizeof(Reload) - 1))
        commands->Add(command);
}

void CServerWindowFramework::PulseServiceManager(std::uint32_t pulseCount, std::uint32_t ticksPerSecond)
{
    // Nothing before the readiness: the manager hears first that the server serves.
    if (!m_serviceNotify->IsActive() || !m_readySent.load())
        return;
    (void)m_serviceNotify->Watchdog();
    if (ticksPerSecond != 0 && pulseCount % (2 * ticksPerSecond) == 0)
    {
        const std::string status = MakeServiceStatus();
        if (!status.empty())
            (void)m_serviceNotify->Status(status);
    }
}

void CServerWindowFramework::PostQuit(int exitCode)
{
    if (CMessageQueue* window = GetWindow())
        window->PostQuit(exitCode);
}

void CServerWindowFramework::PostInputLine(const std::string& line)
{
    CMessageQueue* window = GetWindow();
    std::unique_ptr<std::string> copy(new (std::nothrow) std::string(line));
    if (window == nullptr || !copy)
        return;
    (void)window->Post(InputLineMessage(), 0, reinterpret_cast<std::intptr_t>(copy.release()), DeleteInputLine);
}

void CServerWindowFramework::PostMenuCommand(std::uint32_t command)
{
    if (CMessageQueue* window = GetWindow())
        (void)window->Post(WM_COMMAND, command, 0);
}

void CServerWindowFramework::PostWindowClosed()
{
    // Closing the console window itself ends the server (closing it from the menu does not).
    PostQuit(0);
}

CIOCPNet* CServerWindowFramework::GetIOCPNet() { return m_parts ? m_parts->iocpNet.get() : nullptr; }
CCommandFactory* CServerWindowFramework::GetCommandFactory() { return m_parts ? m_parts->commandFactory.get() : nullptr; }
CCommandProcess* CServerWindowFramework::GetCommandProcess() { return m_parts ? m_parts->commandProcess.get() : nullptr; }
CBufferFactory* CServerWindowFramework::GetBufferFactory() { return m_parts ? m_parts->bufferFactory.get() : nullptr; }
CMsgProcessMgr* CServerWindowFramework::GetMsgProcessMgr() { return m_parts ? m_parts->msgProcessMgr.get() : nullptr; }
CConsoleWindow* CServerWindowFramework::GetConsoleWindow() { return m_parts ? m_parts->consoleWindow.get() : nullptr; }
CSysTray* CServerWindowFramework::GetSysTray() { return m_parts ? m_parts->sysTray.get() : nullptr; }
CMessageQueue* CServerWindowFramework::GetWindow() { return m_parts ? m_parts->window.get() : nullptr; }
IServerConsole* CServerWindowFramework::GetConsoleFrontEnd() { return m_parts ? m_parts->frontEnd.get() : nullptr; }

std::string CServerWindowFramework::MakeCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return line;
}
