#include "Castellan/Castellan.h"

#include <cstdio>
#include <string_view>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Pattern/CommandQueueThread.h"
#include "Castellan/CastellanCommands.h"
#include "Castellan/CastellanProcessThread.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/KnownAgentAddresses.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StatServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/UserStatistics.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/StatisticsSettings.h"

namespace
{
constexpr std::size_t MaxStatServerIPLength = 255;
constexpr std::size_t MaxStatusTextLength = 4095;

void ReleasePolicy(CSessionPolicy*& policy)
{
    if (policy)
        policy->Release();
    policy = nullptr;
}

std::string StatServerIP()
{
    std::string ip = ReadStatServerIP(CServerGroupTable::GetInstance().GetFilePath());
    if (ip.size() > MaxStatServerIPLength)
        ip.resize(MaxStatServerIPLength);
    return ip;
}
} // namespace

CCastellan& CCastellan::GetInstance()
{
    static CCastellan instance;
    return instance;
}

CCastellan::CCastellan()
    : m_agentPolicy(CSessionPolicy::Create<CCastellanDispatch>()),
      m_consolePolicy(CSessionPolicy::Create<CStewardServerDispatch>()),
      m_statServerPolicy(CSessionPolicy::Create<CStatServerDispatch>())
{
    RegisterTrayMenu();
}

CCastellan::~CCastellan()
{
    ReleasePolicy(m_agentPolicy);
    ReleasePolicy(m_consolePolicy);
    ReleasePolicy(m_statServerPolicy);
}

void CCastellan::RegisterTrayMenu()
{
    CMenuItem console{"Console(&C)", 0, {{"Open Console(&O)", CMD_OPEN_CONSOLE, {}}, {"Close Console(&C)", CMD_CLOSE_CONSOLE, {}}}};
    CMenuItem popup{"Castellan", 0,
                    {console,
                     {"Connect To StatServer(&S)", CMD_CONNECT_STATSERVER, {}},
                     {"Reload Setup(&R)", CMD_RELOAD_SETUP, {}},
                     {},
                     {"Exit(&E)", CMD_EXIT, {}}}};
    ZirMenuResource::Register(MenuId, CMenuItem{"", 0, {popup}});
}

bool CCastellan::ApplicationSpecificInit(const char*)
{
    const char* failure = nullptr;
    CIOCPNet* net = GetIOCPNet();

    if (!CCastellanDB::GetInstance().Initialize(DatabasePath))
    {
        failure = "CastellanDB initialize failed";
    }
    else
    {
        // Before the agent listener opens, so that known machines are let in from the first
        // connection on. No other thread uses the database yet.
        LoadKnownAgentAddresses();
    }

    if (!failure && (!net || !m_consolePolicy ||
                     !net->AddListener(m_consolePolicy, nullptr, m_options.consolePort, PendingAccepts, nullptr)))
        failure = "ToolSessionListener add failed";

    if (!failure)
    {
        // Agents do not authenticate: only machines the database knows may connect.
        auto* validator = new CAgentAddressValidator(CKnownAgentAddresses::GetInstance());
        const bool added =
            m_agentPolicy && net->AddListener(m_agentPolicy, nullptr, m_options.agentPort, PendingAccepts, validator);
        validator->Release();
        if (!added)
            failure = "CastellanListener add failed";
    }

    if (!failure)
    {
        auto* thread = new CCastellanProcessThread(*this, m_options.testTimerDivisor);
        if (!AddProcessThread(thread))
        {
            delete thread;
            failure = "AddProcessThread failed(CastellanProcessThread)";
        }
    }

    if (!failure)
    {
        auto* queue = new CCommandQueueThread(CommandQueueCapacity);
        if (!queue->IsValid())
        {
            delete queue;
            failure = "CCommandQueueThread is Invalid";
        }
        else if (!AddProcessThread(queue))
        {
            delete queue;
            failure = "AddProcessThread failed(CCommandQueueThread)";
        }
    }

    if (!failure)
    {
        CMsgProcessMgr* handlers = GetMsgProcessMgr();
        CConsoleWindow* console = GetConsoleWindow();
        if (handlers && console && !AddMsgProc(WM_COMMAND, new CProcessCOMMAND(*this, *console)))
            failure = "Initialize message proc failed";
    }

    if (!failure && !InitializeCommand())
        failure = "Initialize command failed";

    if (!ConnectToStatServer())
        ZIR_LOG(DefaultLog, LOG_ERR, "StatServer connection failed");

    if (failure)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/%s", static_cast<void*>(this), failure);
        std::fprintf(stderr, "castellan: start-up failed: %s (database %s, console port %u, agent port %u)\n", failure,
                     DatabasePath, m_options.consolePort, m_options.agentPort);
        return false;
    }
    PrintOutput("Consoles on port %u, agents on port %u (%u known machines), StatServer %s:%u. Type help for commands.",
                m_options.consolePort, m_options.agentPort,
                static_cast<unsigned>(CKnownAgentAddresses::GetInstance().GetCount()),
                StatServerIP().empty() ? "(no STAT_SERVER_IP)" : StatServerIP().c_str(), m_options.statServerPort);
    return true;
}

bool CCastellan::InitializeCommand()
{
    CCommandFactory* factory = GetCommandFactory();
    if (!factory)
        return false;
    if (!factory->AddCommand("flush", new CCMDPrintLog))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Command create failed - flush");
        return false;
    }
    auto* reload = new CCMDReload(*this);
    if (!factory->AddCommand("reload", reload))
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "Command create failed - reload");
        return false;
    }

    // The console's own commands standing for the tray items ("help" and "menu" come with it).
    CCommandProcess* commands = GetCommandProcess();
    static CCMDReport report(*this);
    const bool added =
        AddConsoleCommand("status", "show the information text",
                          [this](const std::string&) {
                              const std::string text = MakeStatusText();
                              std::string_view rest(text);
                              while (!rest.empty())
                              {
                                  const std::size_t end = rest.find("\r\n");
                                  const std::string_view line = rest.substr(0, end);
                                  if (!line.empty())
                                      PrintOutput("%.*s", static_cast<int>(line.size()), line.data());
                                  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
                              }
                          }) &&
        AddConsoleCommand("connect", "Connect To StatServer", CMD_CONNECT_STATSERVER) &&
        AddConsoleCommand("report", "send both user-count reports now",
                          [commands](const std::string&) {
                              if (commands)
                                  commands->Add(&report);
                          }) &&
        AddConsoleCommand("exit", "shut castellan down (the tray's Exit)", CMD_EXIT);
    if (!added)
        ZIR_LOG(DefaultLog, LOG_DET, "Console commands of the terminal not added (no console)");
    return true;
}

bool CCastellan::ConnectToStatServer()
{
    CIOCPNet* net = GetIOCPNet();
    if (!net || !m_statServerPolicy)
        return true;
    const std::string ip = StatServerIP();
    return net->Connect(m_statServerPolicy, ip.c_str(), m_options.statServerPort);
}

std::string CCastellan::MakeStatusText()
{
    char connection[512];
    {
        CSingleDispatch::CHolder holder(CStatServerDispatch::GetStorage());
        if (holder)
            std::snprintf(connection, sizeof(connection), "Connected (%s:%d)",
                          holder.GetDispatch()->GetSession().GetRemoteAddrText(), m_options.statServerPort);
        else
            std::snprintf(connection, sizeof(connection), "Disconnected - (%s:%d)", StatServerIP().c_str(),
                          m_options.statServerPort);
    }
    char text[MaxStatusTextLength + 2];
    const int length = std::snprintf(text, sizeof(text),
                                     "[ZIR Castellan]\r\n\r\nTotal Player Num : %d\r\n\r\nStatServer Connection : %s",
                                     CUserStatistics::GetInstance().GetTotalUsers(), connection);
    if (length <= 0 || static_cast<std::size_t>(length) > MaxStatusTextLength)
        return std::string();
    return text;
}

void CCastellan::UpdateStatusText()
{
    if (!GetConsoleWindow())
        return;
    const std::string text = MakeStatusText();
    if (!text.empty())
        PrintInfo("%s", text.c_str());
}

void CCastellan::SendReports()
{
    CUserStatistics& statistics = CUserStatistics::GetInstance();
    statistics.SendStatisticsToPelorin();
    statistics.SendStatisticsToStatServer();
}

void CCastellan::LoadKnownAgentAddresses()
{
    CKnownAgentAddresses& known = CKnownAgentAddresses::GetInstance();
    if (known.Load(CCastellanDB::GetInstance().GetSQLite()))
        ZIR_LOG(DefaultLog, LOG_DET, "Known agent addresses : %u", static_cast<unsigned>(known.GetCount()));
}
