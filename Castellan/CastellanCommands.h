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

// "reload": reloads the run-info table, the known agent addresses and the statistics settings.
// Connected agents and consoles are not sent the new run infos.
class CCMDReload : public CCommand
{
public:
    explicit CCMDReload(CCastellan& castellan) : m_castellan(castellan) {}
    bool DoProcess() override;
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }

private:
    CCastellan& m_castellan;
};

// "report": both user-count reports now (portal, then StatServer).
class CCMDReport : public CCommand
{
public:
    explicit CCMDReport(CCastellan& castellan) : m_castellan(castellan) {}
    bool DoProcess() override;
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }

private:
    CCastellan& m_castellan;
};

// "status": the information text, made afresh, on the console's output.
class CCMDStatus : public CCommand
{
public:
    explicit CCMDStatus(CCastellan& castellan) : m_castellan(castellan) {}
    bool DoProcess() override;
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }

private:
    CCastellan& m_castellan;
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
