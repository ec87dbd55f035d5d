#pragma once
// The user-count reporting settings of the server-group file: the group names reported to the
// portal and the addresses of the portal and the StatServer. The user-count table owns one
// CStatisticsSettings and calls LoadSettings under its own lock when it is created and on
// "reload"; the object has no lock of its own. The Read* functions read the switches that take
// effect at the next report, afresh on every call; any thread may call them.
//
// Keys (section PELORIN_SEND_USER_INFO unless noted): MAX_GROUP_NAME, GROUP_KEYn, GROUP_NAMEn,
// PELORIN_SERVER_IP, PELORIN_SERVER_PORT, SEND_PELORIN_INFO, SEND_GAME_ID; section
// STATSERVER_SEND_USER_INFO: STAT_SERVER_IP, STAT_SERVER_PORT, SEND_STAT_SERVER, NATION_INDEX.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// An IPv4 address and port as the socket layer takes them: both in network byte order. An
// empty or unparsable address text gives address 0 (none), as does a missing or out-of-range
// port (outside 0-65535) for the port.
struct CIPv4Endpoint
{
    std::uint32_t m_address = 0; // network byte order (first dotted component in the lowest byte)
    std::uint16_t m_port = 0;    // network byte order

    bool HasAddress() const { return m_address != 0; }
    // The port in host byte order.
    unsigned GetPort() const;
};

class CStatisticsSettings
{
public:
    static constexpr std::size_t MaxGroupNameLength = 259;
    // Scan bound for MAX_GROUP_NAME, as for the name tables: the scan stops after this many
    // indices in a row without GROUP_KEYn and GROUP_NAMEn.
    static constexpr std::uint32_t MaxConsecutiveGaps = 1024;

    using GroupNameMap = std::map<std::uint32_t, std::string>; // group key -> name, ascending

    GroupNameMap m_groupNames;
    CIPv4Endpoint m_portalAddress;
    CIPv4Endpoint m_statServerAddress;
};

// Replaces the group names and both addresses with what the file at path says (a missing file
// gives no names and empty addresses). Always true. Called under the owner's lock.
bool LoadSettings(CStatisticsSettings& settings, const char* path);

// Text of STAT_SERVER_IP, read afresh (at most 255 characters; "" when absent).
std::string ReadStatServerIP(const char* path);

// The StatServer report switches, read afresh before every report.
struct CStatServerReportSwitches
{
    bool m_send = false;     // SEND_STAT_SERVER != 0
    int m_nationIndex = 0;   // NATION_INDEX
};
CStatServerReportSwitches ReadStatServerReportSwitches(const char* path);

// The portal report switches, read afresh before every report.
struct CPortalReportSwitches
{
    static constexpr std::size_t MaxGameIDLength = 255;
    bool m_send = false;       // SEND_PELORIN_INFO != 0
    std::string m_gameID;      // SEND_GAME_ID, "ZIR" when absent
};
CPortalReportSwitches ReadPortalReportSwitches(const char* path);
