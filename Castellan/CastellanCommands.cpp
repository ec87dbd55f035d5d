#include "Castellan/CastellanCommands.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "Castellan/Castellan.h"
#include "ManageLibrary/Network/Dispatch/Castellan/KnownAgentAddresses.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ConsoleWindow.h"

bool CCMDPrintLog::DoProcess()
{
    ZIR_LOG_AS(DefaultLog, LOG_SER, "CCMDPrintLog::DoProcess", "Flush log.");
    ZIR_LOG_AS(SessionLog, LOG_SER, "CCMDPrintLog::DoProcess", "Flush log");
    return true;
}

bool CCMDReload::DoProcess()
{
    CBailiffManager& runInfos = CBailiffManager::GetInstance();
    const bool loaded = runInfos.ReloadRunInfo();
    m_castellan.LoadKnownAgentAddresses();
    CUserStatistics::GetInstance().LoadSettings();
    m_castellan.PrintOutput("Reloaded%s: %u run infos, %u known agent addresses", loaded ? "" : " (with errors)",
                            static_cast<unsigned>(runInfos.GetRunInfoMap().size()),
                            static_cast<unsigned>(CKnownAgentAddresses::GetInstance().GetCount()));
    return true;
}

bool CCMDReport::DoProcess()
{
    m_castellan.SendReports();
    m_castellan.PrintOutput("User-count reports sent (total players %d)",
                            CUserStatistics::GetInstance().GetTotalUsers());
    return true;
}

std::intptr_t CProcessCOMMAND::operator()(CMessageQueue& window, std::uint32_t, std::uintptr_t wParam, std::intptr_t)
{
    switch (static_cast<std::uint32_t>(wParam & 0xFFFF))
    {
    case CCastellan::CMD_OPEN_CONSOLE:
        (void)m_console.Open("Castellan");
        break;
    case CCastellan::CMD_CLOSE_CONSOLE:
        if (!m_console.Close())
            m_console.PrintOutput("The terminal console stays open: Close Console acts on the console window only.");
        break;
    case CCastellan::CMD_CONNECT_STATSERVER:
        (void)m_castellan.ConnectToStatServer();
        break;
    case CCastellan::CMD_RELOAD_SETUP: {
        // The same as the console command "reload", on the process thread like every reload.
        static CCMDReload reload(m_castellan);
        if (CCommandProcess* commands = m_castellan.GetCommandProcess())
            commands->Add(&reload);
        break;
    }
    case CCastellan::CMD_EXIT:
        ZIR_LOG_AS(DefaultLog, LOG_DET, "CProcessCOMMAND::operator`()'", "Terminate Castellan System Tray.");
        window.PostQuit(0);
        break;
    default:
        break;
    }
    return 0;
}
