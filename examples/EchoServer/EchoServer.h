#pragma once
// The example server: how a game server is built on the application framework. CEchoServer
// derives from CServerWindowFramework and fills ApplicationSpecificInit: a listener whose
// dispatch sends every packet back to its sender, a process thread that refreshes the console's
// information text, the console command "flush", and the tray menu (open/close the console,
// exit) with its terminal counterparts. Main thread, except where a member says otherwise.

#include "BaseLibrary/Pattern/RefPtr.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessThread.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerWindowFramework.h"

#include <atomic>
#include <cstdint>
#include <string>

class CSessionPolicy;

// One per connection: every packet goes back enciphered anew, with its command and body.
// Process thread (see CZirServerDispatch).
class CEchoDispatch : public CZirServerDispatch
{
public:
    explicit CEchoDispatch(CSession& session);
    bool DispatchPacket(PacketHeader* packet) override;

    // Packets echoed by all dispatches of the process. Any thread.
    static std::uint64_t GetEchoedCount() { return s_echoed.load(); }

private:
    static std::atomic<std::uint64_t> s_echoed;
};

class CEchoServer : public CServerWindowFramework
{
public:
    // Resource numbers of the program icon and the tray menu.
    static constexpr int IconId = 107;
    static constexpr int MenuId = 109;
    // Tray-menu commands.
    static constexpr std::uint32_t CMD_OPEN_CONSOLE = 32771;
    static constexpr std::uint32_t CMD_CLOSE_CONSOLE = 32772;
    static constexpr std::uint32_t CMD_EXIT = 105;

    // address: where to listen (dotted IPv4, null for every local address); port 0 takes an
    // ephemeral port, printed once it is open.
    CEchoServer(std::string address, unsigned short port);
    ~CEchoServer() override;

    // Registers the tray menu under MenuId (before Initialize). Any thread.
    static void RegisterTrayMenu();

    // The port the listener got (0 before it is open).
    unsigned short GetPort() const { return m_boundPort; }
    // The console's information text. Process thread.
    void UpdateStatusText();

protected:
    bool ApplicationSpecificInit(const char* commandLine) override;

private:
    const std::string m_address;
    const unsigned short m_port;
    unsigned short m_boundPort = 0;
    CRefPtr<CSessionPolicy> m_policy;   // one reference, given back with the server
};

// Refreshes the information text every two seconds. 100 ms per pulse.
class CEchoProcessThread : public CProcessThread
{
public:
    static constexpr std::int32_t TicksPerPulse = 100;
    explicit CEchoProcessThread(CEchoServer& server);

protected:
    void InternalRun(CPulse& pulse) override;
    void InternalEnd(CPulse&) override {}

private:
    CEchoServer& m_server;
};
