/*
 * Decides whether run infos fit the bind table. CheckRunInfo looks up the ServerID bound to the
 * RunID, takes the server type from it and compares the executable expected for that type with the
 * name cut from the run path. Only game servers go on to the option check, where channel and zone
 * must match the ServerID. Names and options are put in upper case first, so plain comparisons
 * suffice.
 */
#include "Steward/Core/RunInfoCheck.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"

namespace RunInfoCheck
{
namespace
{
constexpr std::uint8_t GameServerType = 2;
constexpr std::size_t MaxOptionLength = 259;

// A text field of a packet record, which need not hold its terminating zero.
std::string FieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}
} // namespace

const char* ExpectedExecutableName(std::uint8_t serverType)
{
    // Indexed by server type, so the order is fixed. The empty strings are known types that run
    // nothing, unlike the null returned past the end.
    static constexpr const char* Names[] = {
        "ZIRLOGINSERVER", "ZIRAUTHSERVER", "ZIRGAMESERVER", "ZIRDBAGENTSERVER", "ZIRUIDSERVER", "", "", "ZIRCHATSERVER",
    };
    return serverType < std::size(Names) ? Names[serverType] : nullptr;
}

void ExecutableName(const char* runPath, char* out, std::size_t outSize)
{
    if (outSize == 0)
        return;
    // Run paths are the game machines' (Windows-style) paths as often as ours.
    const char* name = runPath;
    for (const char* p = runPath; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    // Searched from the file name on, so a dot in a directory does not count.
    // "C:\Zir\ZirGameServer.exe" gives ZIRGAMESERVER, and "/opt/.hidden" gives an empty name,
    // because its only dot comes first.
    const char* dot = std::strrchr(name, '.');
    std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    // A name too long for out is cut to leave room for the terminating zero.
    if (length >= outSize)
        length = outSize - 1;
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    out[length] = '\0';
}

CGameServerPlace ParseGameServerOption(const char* runOption)
{
    // strtok writes zeros into its input, so it works on this copy.
    std::string option(runOption, strnlen(runOption, MaxOptionLength));
    for (char& c : option)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CGameServerPlace place;
    const char* separators = " \t\r\n";
    std::string previous;
    for (char* token = std::strtok(option.data(), separators); token != nullptr;
         token = std::strtok(nullptr, separators))
    {
        // A value counts only when the token just before it is the switch: in "-Z 4 -C 3", 4
        // becomes the zone and 3 the channel. Numbers are cut to one byte, so 300 becomes 44 and
        // -1 becomes 255. A repeated switch overwrites the earlier value.
        if (previous == "-C")
            place.m_channel = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::atoi(token)));
        else if (previous == "-Z")
            place.m_zone = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::atoi(token)));
        previous = token;
    }
    return place;
}

bool CheckRunInfo(const ServerManage::RunInfo& info, const CBindServerID& binds, std::string* why)
{
    // Gives every failure one exit: it stores the reason if one is wanted and returns false. On
    // success *why is left untouched.
    auto fail = [why](std::string reason) {
        if (why != nullptr)
            *why = std::move(reason);
        return false;
    };
    std::uint32_t serverID = 0;
    if (!binds.GetServerID(info.dwRunID, serverID))
        return fail("RunID not bound");
    const std::uint8_t type = ServerID::GetType(serverID);
    const char* expected = ExpectedExecutableName(type);
    if (expected == nullptr)
        return fail("server type " + std::to_string(type) + " unknown");
    char name[ServerManage::RunInfo::PathSize];
    ExecutableName(FieldText(info.szPath, sizeof(info.szPath)).c_str(), name, sizeof(name));
    if (std::strcmp(name, expected) != 0)
        return fail("executable " + std::string(name) + ", type " + std::to_string(type) + " runs " +
                    (expected[0] != '\0' ? expected : "nothing"));
    if (type == GameServerType)
    {
        const CGameServerPlace place = ParseGameServerOption(FieldText(info.szOption, sizeof(info.szOption)).c_str());
        if (place.m_channel != ServerID::GetChannel(serverID) || place.m_zone != ServerID::GetZone(serverID))
        {
            // A place without -c but with -z 4 reads "no -c, -z 4".
            auto option = [](const char* name, std::uint8_t value) {
                return value == 0xFE ? std::string("no ") + name : std::string(name) + " " + std::to_string(value);
            };
            return fail(option("-c", place.m_channel) + ", " + option("-z", place.m_zone) +
                        "; the ServerID says channel " + std::to_string(ServerID::GetChannel(serverID)) + ", zone " +
                        std::to_string(ServerID::GetZone(serverID)));
        }
    }
    return true;
}

bool CheckRunInfos(const CConsoleStore::RunInfoMap& runInfos, const CBindServerID& binds)
{
    for (const auto& entry : runInfos)
        if (!CheckRunInfo(entry.second, binds))
            return false;
    return true;
}
} // namespace RunInfoCheck
