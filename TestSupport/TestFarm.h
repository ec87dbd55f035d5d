#pragma once
// A small farm for the console's tests and its end-to-end run: a server-group file with three
// groups, three zones and three channels, fourteen servers with their run paths and options, and
// a bind file that binds RunIDs to ServerIDs. Header-only.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ManageLibrary/Network/Dispatch/AgentStatusRest.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/ViewLogic/StatusRules.h"
#include "TestSupport/TempDir.h"

namespace StewardTest
{
inline const char* FarmIni()
{
    return "[SERVER_GROUP]\r\nSERVER_GROUP_NUM=3\r\n"
           "SERVER_GROUP_KEY0=1\r\nSERVER_GROUP_STRING0=Aurora\r\n"
           "SERVER_GROUP_KEY1=2\r\nSERVER_GROUP_STRING1=Borealis\r\n"
           "SERVER_GROUP_KEY2=3\r\nSERVER_GROUP_STRING2=Cygnus\r\n"
           "[SERVER_TYPE]\r\nSERVER_TYPE_NUM=6\r\n"
           "SERVER_TYPE_KEY0=0\r\nSERVER_TYPE_STRING0=LoginServer\r\n"
           "SERVER_TYPE_KEY1=1\r\nSERVER_TYPE_STRING1=AuthServer\r\n"
           "SERVER_TYPE_KEY2=2\r\nSERVER_TYPE_STRING2=GameServer\r\n"
           "SERVER_TYPE_KEY3=3\r\nSERVER_TYPE_STRING3=DBAgentServer\r\n"
           "SERVER_TYPE_KEY4=4\r\nSERVER_TYPE_STRING4=UIDServer\r\n"
           "SERVER_TYPE_KEY5=7\r\nSERVER_TYPE_STRING5=ChatServer\r\n"
           "[GAMESERVER]\r\nGAME_ZONE_NUM=3\r\n"
           "GAME_ZONE_KEY0=1\r\nGAME_ZONE_STRING0=Elvenwood\r\n"
           "GAME_ZONE_KEY1=2\r\nGAME_ZONE_STRING1=Stonehold\r\n"
           "GAME_ZONE_KEY2=3\r\nGAME_ZONE_STRING2=Duskmire\r\n"
           "[GENERAL]\r\nGAME_CHANNEL_NUM=3\r\n"
           "GAME_CHANNEL_KEY0=0\r\nGAME_CHANNEL_STRING0=First\r\n"
           "GAME_CHANNEL_KEY1=1\r\nGAME_CHANNEL_STRING1=Second\r\n"
           "GAME_CHANNEL_KEY2=2\r\nGAME_CHANNEL_STRING2=Third\r\n";
}

using Binding = std::pair<std::uint32_t, std::uint32_t>; // RunID, ServerID

inline void WriteBindFile(const std::filesystem::path& path, const std::vector<Binding>& bindings)
{
    std::string bytes;
    auto put = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    put(static_cast<std::uint32_t>(bindings.size()));
    for (const auto& [runID, serverID] : bindings)
    {
        put(runID);
        put(serverID);
    }
    ZirTest::WriteFile(path, bytes);
}

struct FarmServer
{
    std::uint32_t runID;
    std::uint32_t serverID;
    const char* path;
    const char* option;
};

// The farm: login servers on channels 0 and 1, the UID server, group 1 with its function
// servers and six game servers, group 2 with a DBAgent and a game server. The server-group file
// names no UID server type. Group 1's zone 2, channel 2 has no binding.
inline const std::vector<FarmServer>& Farm()
{
    static const std::vector<FarmServer> farm = {
        {1, ServerID::Make(StewardView::LOGIN_SERVER, 0, 0, 0), "/zir/bin/ZIRLOGINSERVER", ""},
        {2, ServerID::Make(StewardView::LOGIN_SERVER, 0, 1, 0), "/zir/bin/ZIRLOGINSERVER", ""},
        {3, ServerID::Make(StewardView::UID_SERVER, 0, 0, 0), "/zir/bin/ZIRUIDSERVER", ""},
        {4, ServerID::Make(StewardView::DBAGENT_SERVER, 1, 0, 0), "/zir/bin/ZIRDBAGENTSERVER", ""},
        {5, ServerID::Make(StewardView::AUTH_SERVER, 1, 0, 0), "/zir/bin/ZIRAUTHSERVER", ""},
        {6, ServerID::Make(StewardView::CHAT_SERVER, 1, 0, 0), "/zir/bin/ZIRCHATSERVER.exe", ""},
        {7, ServerID::Make(StewardView::GAME_SERVER, 1, 0, 1), "/zir/bin/ZIRGAMESERVER", "-c 0 -z 1"},
        {8, ServerID::Make(StewardView::GAME_SERVER, 1, 1, 1), "/zir/bin/ZIRGAMESERVER", "-c 1 -z 1"},
        {9, ServerID::Make(StewardView::GAME_SERVER, 1, 0, 2), "/zir/bin/ZIRGAMESERVER", "-C 0 -Z 2"},
        {10, ServerID::Make(StewardView::GAME_SERVER, 1, 1, 2), "/zir/bin/ZIRGAMESERVER", "-c 1 -z 2"},
        {11, ServerID::Make(StewardView::GAME_SERVER, 1, 0, 3), "/zir/bin/ZIRGAMESERVER", "-c 0 -z 3"},
        {12, ServerID::Make(StewardView::GAME_SERVER, 1, 2, 3), "/zir/bin/ZIRGAMESERVER", "-c 2 -z 3"},
        {13, ServerID::Make(StewardView::DBAGENT_SERVER, 2, 0, 0), "/zir/bin/ZIRDBAGENTSERVER", ""},
        {14, ServerID::Make(StewardView::GAME_SERVER, 2, 0, 1), "/zir/bin/ZIRGAMESERVER", "-c 0 -z 1"},
    };
    return farm;
}

inline std::string GuiFarmIni()
{
    std::string ini = FarmIni();
    const std::string uid = "SERVER_TYPE_KEY4=4\r\nSERVER_TYPE_STRING4=UIDServer\r\n";
    ini.erase(ini.find(uid), uid.size());
    return ini;
}

// A process-status record.
inline ServerManage::ProcessStatus Status(std::uint32_t runID, bool running, std::uint32_t links,
                                          std::uint32_t first = 1000, std::uint32_t second = 1000)
{
    ServerManage::ProcessStatus s{};
    s.dwRunID = runID;
    s.dwProcessFlags = running ? ServerManage::ProcessStatus::RunningFlag : 0;
    s.dwConnectionFlags = links;
    s.dwFirstTime = first;
    s.dwSecondTime = second;
    return s;
}

// The record as the suite's agent sends it, marked, with its state, last exit and reason.
inline ServerManage::ProcessStatus WithDetail(ServerManage::ProcessStatus s, std::uint16_t state,
                                              std::uint32_t lastExit, const char* reason = "")
{
    ServerManage::AgentStatusRest rest{};
    rest.state = state;
    rest.lastExit = lastExit;
    std::snprintf(rest.reason, sizeof(rest.reason), "%s", reason);
    s.dwProcessFlags |= ServerManage::ProcessStatus::DetailFlag;
    ServerManage::EncodeAgentStatusRest(rest, s);
    return s;
}
// The agent's run states the console tells apart.
inline constexpr std::uint16_t AgentStopped = 0, AgentStartFailed = 3, AgentRestartPending = 4;
inline constexpr std::uint32_t NoExit = 0xFFFFFFFFu;

// Every connection a server can report.
inline constexpr std::uint32_t AllLinks = 0xFFu;
} // namespace StewardTest
