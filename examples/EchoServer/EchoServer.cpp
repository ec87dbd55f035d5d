/*
 * Returns each accepted packet to the connection it came from and shows a running total on the
 * console. ApplicationSpecificInit wires this up: a listener whose policy creates CEchoDispatch
 * objects, the process thread, the WM_COMMAND handler and two console commands. DispatchPacket
 * raises the shared counter s_echoed, which the process thread reads back through
 * UpdateStatusText. The tray menu's Exit and the console's "exit" both end in CEchoMenuCommand,
 * which posts the quit.
 */
#include "examples/EchoServer/EchoServer.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Utility/Time/Pulse/Pulse.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <cstring>

namespace
{
// "flush": writes the buffered entries of DefaultLog and SessionLog to their files (a detailed SER
// entry does that). Stateless: one shared instance.
class CCMDFlushLog : public CCommand
{
public:
    bool DoProcess() override
    {
        ZIR_LOG(DefaultLog, LOG_SER, "Flush log.");
        ZIR_LOG(SessionLog, LOG_SER, "Flush log");
        return true;
    }
    bool Destroy() override { return true; }
    // Returns the registered object itself, so a member added to hold arguments would be shared by
    // all uses of the command.
    CCommand* Clone(const char*, std::size_t) override { return this; }
};

// The tray menu's commands (WM_COMMAND). Main thread.
class CEchoMenuCommand : public CMsgProc
{
public:
    explicit CEchoMenuCommand(CEchoServer& server) : m_server(server) {}

    std::intptr_t operator()(CMessageQueue& window, std::uint32_t, std::uintptr_t wParam, std::intptr_t) override
    {
        CConsoleWindow* console = m_server.GetConsoleWindow();
        switch (wParam)
        {
        case CEchoServer::CMD_OPEN_CONSOLE:
            if (console != nullptr && !console->Open(m_server.GetName()))
                ZIR_LOG_AS(DefaultLog, LOG_ERR, "CEchoMenuCommand::operator`()'", "Console open failed");
            break;
        case CEchoServer::CMD_CLOSE_CONSOLE:
            if (console != nullptr)
                console->Close();
            break;
        case CEchoServer::CMD_EXIT:
            ZIR_LOG_AS(DefaultLog, LOG_DET, "CEchoMenuCommand::operator`()'", "Terminate Echo Server System Tray.");
            // Only posts the quit. The console's "exit" reaches this case too, because it is
            // registered with CMD_EXIT.
            window.PostQuit(0);
            break;
        default:
            break;
        }
        return 0;
    }

private:
    CEchoServer& m_server;
};
} // namespace

std::atomic<std::uint64_t> CEchoDispatch::s_echoed{0};

CEchoDispatch::CEchoDispatch(CSession& session)
    : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch)
{
}

bool CEchoDispatch::DispatchPacket(PacketHeader* packet)
{
    const std::size_t length = packet->Len & PacketHeader::LengthMask;
    // A packet of exactly HeaderSize, one with an empty body, passes and is echoed.
    if (length < PacketLimits::HeaderSize)
        return false;
    char copy[PacketLimits::MaxPacketLength];
    std::memcpy(copy, packet, length);
    // WrapCrypt works in place on the copy, so Cmd and Error are read from the received packet. A
    // failed wrap skips the send, and either failure leaves the counter as it was.
    if (!PacketWrap::WrapCrypt(copy, length, packet->Cmd, 0, packet->Error) ||
        !GetSendStream().PutAndSend(copy, length, packet->Cmd))
        return false;
    ++s_echoed;
    return true;
}

CEchoServer::CEchoServer(std::string address, unsigned short port)
    : m_address(std::move(address)), m_port(port),
      m_policy(CRefPtr<CSessionPolicy>::Adopt(CSessionPolicy::Create<CEchoDispatch>()))
{
}

// The engine (destroyed with the framework's parts) holds references of its own.
CEchoServer::~CEchoServer() = default;

void CEchoServer::RegisterTrayMenu()
{
    CMenuItem console{"Console(&C)", 0, {{"Open Console(&O)", CMD_OPEN_CONSOLE, {}}, {"Close Console(&C)", CMD_CLOSE_CONSOLE, {}}}};
    CMenuItem popup{"Echo", 0, {console, {}, {"Exit(&E)", CMD_EXIT, {}}}};
    ZirMenuResource::Register(MenuId, CMenuItem{"", 0, {popup}});
}

// The steps form one chain: the first that fails sets the failure text and the later ones are not
// tried. If AddListener fails, for example, no thread, message handler or command is added.
bool CEchoServer::ApplicationSpecificInit(const char*)
{
    const char* failure = nullptr;
    CIOCPNet* net = GetIOCPNet();
    CCommandFactory* factory = GetCommandFactory();
    if (net == nullptr || m_policy == nullptr ||
        !net->AddListener(m_policy.get(), m_address.empty() ? nullptr : m_address.c_str(), m_port, 10))
        failure = "EchoListener add failed";
    else if (!AddProcessThread(std::make_unique<CEchoProcessThread>(*this)))
        failure = "AddProcessThread failed(EchoProcessThread)";
    else if (!AddMsgProc(WM_COMMAND, std::make_unique<CEchoMenuCommand>(*this)))
        failure = "Initialize message proc failed";
    else if (factory == nullptr || !factory->AddCommand("flush", std::make_unique<CCMDFlushLog>()))
        failure = "Initialize command failed";
    else if (!AddConsoleCommand("exit", "shut the server down (the tray's Exit)", CMD_EXIT))
        failure = "Initialize console command failed";
    if (failure != nullptr)
    {
        ZIR_LOG(DefaultLog, LOG_ERR, "this:0x%p/%s", static_cast<void*>(this), failure);
        return false;
    }
    // Read back from the listener because m_port may be 0; the log, the console and the status
    // text must show the port really opened.
    m_boundPort = net->GetListenerPort(0);
    ZIR_LOG(DefaultLog, LOG_SER, "Echo server listening on %s:%u", m_address.empty() ? "*" : m_address.c_str(),
            static_cast<unsigned>(m_boundPort));
    PrintOutput("Echo server listening on %s:%u", m_address.empty() ? "*" : m_address.c_str(),
                static_cast<unsigned>(m_boundPort));
    return true;
}

void CEchoServer::UpdateStatusText()
{
    // Without a network engine the session count is shown as 0.
    CIOCPNet* net = GetIOCPNet();
    PrintInfo("[ZIR Echo]\r\n\r\nPort : %u\r\nSessions : %zu\r\nEchoed packets : %llu",
              static_cast<unsigned>(m_boundPort), net != nullptr ? net->GetSessionCount() : 0,
              static_cast<unsigned long long>(CEchoDispatch::GetEchoedCount()));
}

CEchoProcessThread::CEchoProcessThread(CEchoServer& server)
    : CProcessThread(server, TicksPerPulse), m_server(server)
{
}

void CEchoProcessThread::InternalRun(CPulse& pulse)
{
    // Two seconds at 100 ms a pulse are 20 pulses, so with 10 from GetTicksPerSecond the text is
    // refreshed at counts 20, 40 and 60 and left alone in between.
    if (pulse.GetCount() % (2 * pulse.GetTicksPerSecond()) == 0)
        m_server.UpdateStatusText();
}
