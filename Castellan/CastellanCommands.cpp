/*
 * Carries out castellan's console commands and tray-menu entries by calling into the one
 * CCastellan and its context. The menu handler is on the main thread, so it starts the window,
 * connect and quit work itself but queues a reload for the process thread. The console commands
 * return true even when part of the work failed; the operator learns of failures from the printed
 * text.
 */
#include "Castellan/CastellanCommands.h"

#include <algorithm>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "Castellan/Castellan.h"
#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/Castellan/AuditEvents.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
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
    CCastellanContext& context = m_castellan.GetContext();
    CBailiffManager& runInfos = context.RunInfos();
    // A failed run-info reload does not stop the rest: the result is kept for the wording below,
    // and the addresses, settings and TLS files are still read.
    const bool loaded = runInfos.ReloadRunInfo();
    m_castellan.LoadKnownAgentAddresses();
    context.statistics.LoadSettings();
    std::string tlsError;
    if (!m_castellan.ReloadTls(tlsError))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "TLS reload failed, the earlier certificates stay: %s", tlsError.c_str());
        m_castellan.PrintOutput("TLS files not reloaded (the earlier ones stay): %s", tlsError.c_str());
    }
    CastellanAudit::Castellan(context.Trail(), AuditKinds::Reload,
                              std::string(loaded ? "run infos" : "run infos (with errors)") + ", " +
                                  std::to_string(runInfos.GetRunInfoMap().size()) + " run infos, " +
                                  std::to_string(context.knownAgents.GetCount()) +
                                  " known agent addresses, bind file and settings reloaded");
    // The casts fit %u, as size() gives a size_t, which may be wider. With errors, 12 run infos
    // and 3 addresses this prints "Reloaded (with errors): 12 run infos, 3 known agent addresses".
    m_castellan.PrintOutput("Reloaded%s: %u run infos, %u known agent addresses", loaded ? "" : " (with errors)",
                            static_cast<unsigned>(runInfos.GetRunInfoMap().size()),
                            static_cast<unsigned>(context.knownAgents.GetCount()));
    return true;
}

bool CCMDReport::DoProcess()
{
    // The lines follow once the portal requests are done (on the portal thread).
    CCastellan& castellan = m_castellan;
    // The callback runs later on another thread, so it captures the server itself and not this
    // command.
    castellan.SendReports(
        [&castellan](const CCastellan::CReportOutcomes& outcomes) { castellan.PrintLines(castellan.DescribeReports(outcomes)); });
    return true;
}

bool CCMDStatus::DoProcess()
{
    m_castellan.PrintLines(m_castellan.MakeStatusText());
    return true;
}

std::intptr_t CProcessCOMMAND::operator()(CMessageQueue& window, std::uint32_t, std::uintptr_t wParam, std::intptr_t)
{
    // The menu id is in the low 16 bits; the high word is masked off, so 0x00018003 still selects
    // 0x8003 = 32771, Open Console.
    switch (static_cast<std::uint32_t>(wParam & 0xFFFF))
    {
    case CCastellan::CMD_OPEN_CONSOLE:
        (void)m_console.Open("Castellan");
        break;
    case CCastellan::CMD_CLOSE_CONSOLE:
        if (!m_console.Close())
            m_console.PrintOutput("The terminal console stays open: Close Console acts on the console window only.");
        break;
    case CCastellan::CMD_CONNECT_STATSERVER: {
        const std::string where = m_castellan.DescribeStatServer();
        // The outcome is printed from the connector thread once the connect is done.
        CCastellan& castellan = m_castellan;
        // Holds its own copy of the address text, because it can run after this case has ended. It
        // is also called directly below, with false, when the connect cannot start.
        const auto report = [&castellan, where](bool connected) {
            if (connected)
                castellan.PrintOutput("Connected to the StatServer at %s", where.c_str());
            else
                castellan.PrintOutput("StatServer connection to %s failed (the log in ./%s/ tells why); castellan "
                                      "tries again every 30 s",
                                      where.c_str(), DefaultLog.Directory());
        };
        // Tested first, because ConnectToStatServer returns true without connecting when no
        // address is set, and the operator would then see nothing. rfind from position 0 is a
        // starts-with test.
        if (where.rfind("(no STAT_SERVER_IP)", 0) == 0)
            m_console.PrintOutput("No StatServer to connect to: STAT_SERVER_IP is not set in %s",
                                  m_castellan.GetContext().statistics.GetFilePath().c_str());
        else if (!m_castellan.ConnectToStatServer(report))
            report(false);
        break;
    }
    // The command is static because the process thread uses the queued pointer after this function
    // has returned.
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
