#pragma once
// castellan's console commands and its tray-menu handler. The commands are stateless: each
// hands out one shared instance, and runs on the process thread (the framework's command list),
// where the database, the run-info table and the sessions may be used.

#include <cstddef>
#include <cstdint>

#include "BaseLibrary/Pattern/Command.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/MsgProcessMgr.h"

class CCastellan;
class CConsoleWindow;

// "flush": writes the buffered entries of DefaultLog and SessionLog to their files.
class CCMDPrintLog : public CCommand
{
public:
    bool DoProcess() override;
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }
};

// A console command of castellan's own: stateless, so one instance serves every use; the command
// list runs it on the process thread and leaves it to its owner (Destroy keeps it).
class CCastellanCommand : public CCommand
{
public:
    explicit CCastellanCommand(CCastellan& castellan) : m_castellan(castellan) {}
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }

protected:
    CCastellan& m_castellan;
};

// "reload": reloads the run-info table, the known agent addresses and the statistics settings.
// Connected agents and consoles are not sent the new run infos.
class CCMDReload : public CCastellanCommand
{
public:
    using CCastellanCommand::CCastellanCommand;
    bool DoProcess() override;
};

// "report": both user-count reports now (portal, then StatServer), and what each did.
class CCMDReport : public CCastellanCommand
{
public:
    using CCastellanCommand::CCastellanCommand;
    bool DoProcess() override;
};

// "status": the information text, made afresh, on the console's output.
class CCMDStatus : public CCastellanCommand
{
public:
    using CCastellanCommand::CCastellanCommand;
    bool DoProcess() override;
};

// Handler of the tray menu's commands (WM_COMMAND). Main thread. Always returns 0.
class CProcessCOMMAND : public CMsgProc
{
public:
    // Both must outlive the handler (the framework destroys its handlers before the console).
    CProcessCOMMAND(CCastellan& castellan, CConsoleWindow& console) : m_castellan(castellan), m_console(console) {}

    std::intptr_t operator()(CMessageQueue& window, std::uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;

private:
    CCastellan& m_castellan;
    CConsoleWindow& m_console;
};
