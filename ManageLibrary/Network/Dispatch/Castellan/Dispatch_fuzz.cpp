// Arbitrary received bytes through castellan's console and agent dispatches, as the engine hands
// them on: ParseData (cut and unwrap into the pending queue) and Dispatch (each packet to
// DispatchPacket) with a castellan context (the real account manager, agent table, run-info table
// and user counts) over a temporary database. The first byte picks the peer: a console that has not logged in (a fresh
// session each time), a console logged in with manager rights, or an agent. Any crash, leak,
// out-of-bounds access or undefined behaviour is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatch.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanDispatchFactory.h"
#include "ManageLibrary/Network/Dispatch/Castellan/StewardServerDispatch.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
using namespace ServerManage;

struct Peers
{
    CCastellanDB db;
    CToolUserManager users{db};
    CPacketStatistics packets;
    std::unique_ptr<CCastellanContext> context;
    CSessionMgr sessions;
    CSessionPolicy* consolePolicy = nullptr;
    CSessionPolicy* agentPolicy = nullptr;
    CSession* loggedIn = nullptr;
    CSession* agent = nullptr;
};
Peers* g_peers = nullptr;

// Runs the dispatch until no login of it waits for its check (bounded).
void Settle(CSession& session)
{
    auto* dispatch = static_cast<CZirServerDispatch*>(session.GetDispatch());
    for (int i = 0; i < 2000; ++i)
    {
        (void)dispatch->Dispatch();
        if (!g_peers->users.HasPendingLogin(dispatch) && dispatch->GetPendingCount() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void Feed(CSession& session, const std::uint8_t* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    auto* dispatch = static_cast<CZirServerDispatch*>(session.GetDispatch());
    if (dispatch->ParseData(bytes.data(), length))
        Settle(session);
}

bool Login(CSession& session, const char* id)
{
    UserInfo request{};
    std::strncpy(request.szID, id, sizeof(request.szID) - 1);
    std::strncpy(request.szPassword, "fuzz", sizeof(request.szPassword) - 1);
    std::string source(sizeof(UserPacket) + sizeof(UserInfo), '\0');
    reinterpret_cast<UserPacket*>(source.data())->cUserInfoNum = 1;
    std::memcpy(source.data() + sizeof(UserPacket), &request, sizeof(request));
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t length = wrapped.size();
    if (!PacketWrap::WrapCompress(wrapped.data(), length, source.data(), source.size(), CMD_AUTH_USER, 0, 0))
        return false;
    Feed(session, reinterpret_cast<const std::uint8_t*>(wrapped.data()), length);
    return static_cast<CStewardServerDispatch*>(session.GetDispatch())->IsAuthorized();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every packet is logged somewhere; at millions of inputs that would only fill the disk.
    DefaultLog.SetKindMask(0);
    SessionLog.SetKindMask(0);
    char dir[] = "/dev/shm/zir-dispatch-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0)
        std::abort();
    g_peers = new Peers;
    CCastellanDB& db = g_peers->db;
    if (!db.Initialize(CCastellanDB::DefaultPath))
        std::abort();
    // Clear-text passwords: a check costs nothing, so the fuzzer is not slowed by hashing. The
    // sessions here have no socket, so their peer address is 0.0.0.0.
    CSQLite& sql = db.GetSQLite();
    if (!sql.ExecuteQuery("INSERT INTO TblStewardUser VALUES ('fz', 'fuzz', 'Fuzz', '0.0.0.0', 1);"
                          "INSERT INTO TblStewardUser VALUES ('mon', 'fuzz', 'Mon', '0.0.0.0', 2);"
                          "INSERT INTO TblServerInfo VALUES (0, 'Here');"
                          "INSERT INTO TblRunPath VALUES (1, '/bin/x');"
                          "INSERT INTO TblRunOptions VALUES (1, '-a');"
                          "INSERT INTO TblRunInfo VALUES (1, 1, 1, 0);"
                          "INSERT INTO TblRunInfo VALUES (2, 1, 1, 16777343);"))
        std::abort();
    // Failed logins are answered at once here; the throttle's delays would only slow the fuzzer.
    CLoginThrottle::Settings settings;
    settings.freeFailures = UINT_MAX;
    g_peers->users.GetThrottle().SetSettings(settings);

    g_peers->context = std::make_unique<CCastellanContext>(
        CCastellanContext::Parts{g_peers->db, g_peers->users, nullptr, g_peers->packets});
    g_peers->consolePolicy = CreateCastellanPolicy<CStewardServerDispatch>(*g_peers->context);
    g_peers->agentPolicy = CreateCastellanPolicy<CCastellanDispatch>(*g_peers->context);
    g_peers->loggedIn = g_peers->sessions.CreateSession(g_peers->consolePolicy);
    g_peers->agent = g_peers->sessions.CreateSession(g_peers->agentPolicy);
    if (!g_peers->loggedIn || !g_peers->agent || !g_peers->loggedIn->GetDispatch() || !g_peers->agent->GetDispatch())
        std::abort();
    g_peers->agent->GetDispatch()->Connected();
    g_peers->loggedIn->GetDispatch()->Connected();
    if (!Login(*g_peers->loggedIn, "fz"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 3)
    {
    case 0: {
        CSession* guest = g_peers->sessions.CreateSession(g_peers->consolePolicy);
        if (!guest)
            return 0;
        guest->GetDispatch()->Connected();
        Feed(*guest, data + 1, size - 1);
        guest->GetDispatch()->Disconnected();
        g_peers->sessions.Delete(guest);
        break;
    }
    case 1:
        Feed(*g_peers->loggedIn, data + 1, size - 1);
        break;
    default:
        Feed(*g_peers->agent, data + 1, size - 1);
        break;
    }
    return 0;
}
