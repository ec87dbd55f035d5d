/*
 * Turns two sections of an ini file into settings values: group names, two IPv4 endpoints and the
 * report switches. LoadSettings and the two switch readers each load the file into a local
 * CIniFile and take all their keys from that one reading, while ReadStatServerIP asks for its
 * single key by path. Both endpoints are built by MakeEndpoint. No state is kept between calls.
 */
#include "ManageLibrary/Setup/StatisticsSettings.h"

#include "BaseLibrary/Utility/Ini/IniFile.h"

#include <arpa/inet.h>
#include <cstdio>

namespace
{
const char* const PortalSection = "PELORIN_SEND_USER_INFO";
const char* const StatServerSection = "STATSERVER_SEND_USER_INFO";

CIPv4Endpoint MakeEndpoint(const char* addressText, int port)
{
    CIPv4Endpoint endpoint;
    in_addr address{};
    if (addressText[0] != '\0' && ::inet_pton(AF_INET, addressText, &address) == 1)
        endpoint.m_address = address.s_addr;
    if (port > 0 && port <= 0xFFFF)
        endpoint.m_port = htons(static_cast<std::uint16_t>(port));
    return endpoint;
}
} // namespace

unsigned CIPv4Endpoint::GetPort() const
{
    return ntohs(m_port);
}

bool LoadSettings(CStatisticsSettings& settings, const char* path)
{
    CIniFile file;
    (void)file.Load(path); // a missing file reads as empty: no names, no addresses

    settings.m_groupNames.clear();
    // The cast makes a negative count huge: -1 becomes 4294967295, and then the gap limit ends the
    // scan instead of the count.
    const std::uint32_t count = static_cast<std::uint32_t>(file.GetInt(PortalSection, "MAX_GROUP_NAME", 0));
    char keyName[64];
    char nameKey[64];
    char name[CStatisticsSettings::MaxGroupNameLength + 1];
    std::uint32_t gaps = 0;
    for (std::uint32_t n = 0; n < count && gaps < CStatisticsSettings::MaxConsecutiveGaps; ++n)
    {
        std::snprintf(keyName, sizeof(keyName), "GROUP_KEY%u", n);
        std::snprintf(nameKey, sizeof(nameKey), "GROUP_NAME%u", n);
        // An index is a gap only if both its keys are absent. A lone GROUP_NAMEn still resets the
        // run of gaps, although it adds no entry.
        if (!file.Find(PortalSection, keyName) && !file.Find(PortalSection, nameKey))
        {
            ++gaps;
            continue;
        }
        gaps = 0;
        const int key = file.GetInt(PortalSection, keyName, -1);
        // -1 is both the default for a missing key and a value that may be written, and either way
        // the index is skipped.
        if (key == -1)
            continue;
        file.GetString(PortalSection, nameKey, "", name, sizeof(name));
        // emplace leaves an existing entry alone, so the first name given for a key wins.
        settings.m_groupNames.emplace(static_cast<std::uint32_t>(key), name); // an empty name counts too
    }

    char address[CStatisticsSettings::MaxGroupNameLength + 1];
    file.GetString(PortalSection, "PELORIN_SERVER_IP", "", address, sizeof(address));
    settings.m_portalAddress = MakeEndpoint(address, file.GetInt(PortalSection, "PELORIN_SERVER_PORT", 0));
    file.GetString(StatServerSection, "STAT_SERVER_IP", "", address, sizeof(address));
    settings.m_statServerAddress = MakeEndpoint(address, file.GetInt(StatServerSection, "STAT_SERVER_PORT", 0));
    return true;
}

std::string ReadStatServerIP(const char* path)
{
    char address[256];
    Ini::GetString(StatServerSection, "STAT_SERVER_IP", "", address, sizeof(address), path);
    return address;
}

CStatServerReportSwitches ReadStatServerReportSwitches(const char* path)
{
    CIniFile file;
    (void)file.Load(path);
    CStatServerReportSwitches switches;
    switches.m_send = file.GetInt(StatServerSection, "SEND_STAT_SERVER", 0) != 0;
    switches.m_nationIndex = file.GetInt(StatServerSection, "NATION_INDEX", 0);
    return switches;
}

CPortalReportSwitches ReadPortalReportSwitches(const char* path)
{
    CIniFile file;
    (void)file.Load(path);
    CPortalReportSwitches switches;
    switches.m_send = file.GetInt(PortalSection, "SEND_PELORIN_INFO", 0) != 0;
    char gameID[CPortalReportSwitches::MaxGameIDLength + 1];
    file.GetString(PortalSection, "SEND_GAME_ID", "ZIR", gameID, sizeof(gameID));
    switches.m_gameID = gameID;
    return switches;
}
