/*
 * Supplies test input in the forms the code under test reads: an INI text for the server-group
 * table, a writer that turns RunID and ServerID pairs into the bind file's binary layout, and a
 * maker of status records with chosen flags. A test writes the two files into a temporary
 * directory and loads its tables from there. The functions share no state.
 */
#pragma once
// A small farm for the console's tests: a server-group file with three groups, three zones and
// three channels, and a bind file that binds RunIDs to ServerIDs. Header-only; tests only.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "TestSupport/TempDir.h"

namespace StewardTest
{
// The number in a KEY or STRING name is the entry's position, while the value after KEY is the key
// itself. The two differ for ChatServer, which is entry 5 with key 7, so key 5 has no name here.
// NUM equals the number of pairs in its section; keep it in step when adding one.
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

// Layout: a 32-bit count, then RunID and ServerID for each binding. Two bindings give 4 + 2 * 8 =
// 20 bytes.
inline void WriteBindFile(const std::filesystem::path& path, const std::vector<Binding>& bindings)
{
    std::string bytes;
    // Copies the value's bytes in the host's order. The explicit length matters, since small
    // numbers contain zero bytes that would end a C string.
    auto put = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    put(static_cast<std::uint32_t>(bindings.size()));
    for (const auto& [runID, serverID] : bindings)
    {
        put(runID);
        put(serverID);
    }
    ZirTest::WriteFile(path, bytes);
}

// A process-status record.
inline ServerManage::ProcessStatus Status(std::uint32_t runID, bool running, std::uint32_t links,
                                          std::uint32_t first = 1000, std::uint32_t second = 1000)
{
    // The braces zero every field not set below.
    ServerManage::ProcessStatus s{};
    s.dwRunID = runID;
    s.dwProcessFlags = running ? ServerManage::ProcessStatus::RunningFlag : 0;
    s.dwConnectionFlags = links;
    s.dwFirstTime = first;
    s.dwSecondTime = second;
    return s;
}

// Every connection a server can report.
inline constexpr std::uint32_t AllLinks = 0xFFu;
} // namespace StewardTest
