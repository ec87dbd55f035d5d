#pragma once
// Layouts, commands and result codes of the management protocol between castellan, the operator
// consoles and the agents, shared by both sides. Plain data (packed, little-endian like every
// platform the suite runs on) plus the two length checks every receiver applies first; nothing
// here needs the server's network engine. The length checks may be called from any thread.
//
// Two packet families: ManagePacket (fixed 20-byte part after the header plus free data, sent
// with the crypt wrap) and UserPacket (a count plus 72-byte UserInfo records, sent with the
// compress wrap). The server-side send operations are in ManagePacketSend.h.

#include <cstddef>
#include <cstdint>

#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

class CServerLog;

namespace ServerManage
{
// ---- Commands (PacketHeader::Cmd) ----------------------------------------------------------
// Manage family.
inline constexpr std::uint8_t CMD_RUN_INFO = 0;        // run-info transfer: start, records, finish
inline constexpr std::uint8_t CMD_RUN_PROCESS = 1;     // console -> agent: start the RunID's process
inline constexpr std::uint8_t CMD_QUIT_PROCESS = 2;    // console -> agent: shut it down
inline constexpr std::uint8_t CMD_KILL_PROCESS = 3;    // console -> agent: terminate it
inline constexpr std::uint8_t CMD_PROCESS_STATUS = 4;  // agent -> consoles: n x ProcessStatus
inline constexpr std::uint8_t CMD_PROCESS_INFO = 5;    // agent -> consoles: process information
// 6..8 belong to the agent; castellan relays them like 1..3.
inline constexpr std::uint8_t CMD_SERVER_COMMAND = 9;  // console -> agent: NUL-terminated text
// User family.
inline constexpr std::uint8_t CMD_AUTH_USER = 16;
inline constexpr std::uint8_t CMD_ADD_USER = 17;
inline constexpr std::uint8_t CMD_DEL_USER = 18;
inline constexpr std::uint8_t CMD_MOD_USER = 19;
inline constexpr std::uint8_t CMD_USER_REACTION = 20;
inline constexpr std::uint8_t CMD_REQUEST_PROMOTE = 21;
inline constexpr std::uint8_t CMD_MANAGER_INFO = 22;
inline constexpr std::uint8_t CMD_USER_LIST = 32;
inline constexpr std::uint8_t CMD_USER_LOGIN = 33;
inline constexpr std::uint8_t CMD_USER_LOGOUT = 34;
// This suite's own, outside the commands above: a MASTER's console reads the audit trail
// (manage family, AuditWire.h). A console that does not know it never sends it.
inline constexpr std::uint8_t CMD_AUDIT_QUERY = 48;

// The name of a command ("CMD_RUN_INFO" ...), or "" for a number that is none of the above.
const char* CommandName(std::uint8_t command);

// Console commands castellan relays to an agent (CMD_RUN_PROCESS .. CMD_SERVER_COMMAND).
constexpr bool IsRelayCommand(std::uint8_t command) { return command >= 1 && command <= 9; }

// RunID of a console command that goes to every connected agent.
inline constexpr std::uint32_t ALL_RUN_ID = 0xFFFFFFFFu;

// Sub-commands of CMD_RUN_INFO.
inline constexpr std::uint16_t RUN_INFO_START = 0;
inline constexpr std::uint16_t RUN_INFO_RECORDS = 1;
inline constexpr std::uint16_t RUN_INFO_FINISH = 2;

// ---- Result codes (PacketHeader::Error of castellan's replies) -----------------------------
// Several codes mean one thing for a login and another for a relayed command.
inline constexpr std::uint16_t ERROR_NONE = 0;
inline constexpr std::uint16_t ERROR_MALFORMED = 1;          // failed length check
inline constexpr std::uint16_t ERROR_NO_AGENT = 1;           // relay: no agent for the machine
inline constexpr std::uint16_t ERROR_AGENT_SEND = 2;         // relay: sending to the agent failed
inline constexpr std::uint16_t ERROR_NO_ACCOUNT = 3;         // login: no such account
inline constexpr std::uint16_t ERROR_UNKNOWN_RUN_ID = 3;     // relay: RunID unknown
inline constexpr std::uint16_t ERROR_WRONG_PASSWORD = 4;     // login
inline constexpr std::uint16_t ERROR_NO_RIGHTS = 4;          // relay: no manager rights or level
inline constexpr std::uint16_t ERROR_WRONG_ADDRESS = 5;      // login from another address
inline constexpr std::uint16_t ERROR_ALREADY_LOGGED_IN = 6;  // login
inline constexpr std::uint16_t ERROR_ADD_FAILED = 7;
inline constexpr std::uint16_t ERROR_DELETE_FAILED = 8;
inline constexpr std::uint16_t ERROR_MODIFY_FAILED = 9;
inline constexpr std::uint16_t ERROR_MANAGER_UNREACHABLE = 11;
inline constexpr std::uint16_t ERROR_MANAGER_REFUSED = 12;
inline constexpr std::uint16_t ERROR_USER_LIST_FAILED = 13;
inline constexpr std::uint16_t ERROR_NOT_ALLOWED = 14;

// ---- Operator levels and manager-rights states ---------------------------------------------
enum AdminLevel : std::uint16_t
{
    MASTER = 0,      // server commands and account changes while manager; rights without asking
    GENERAL = 1,     // server commands while manager; may ask for and hand over the rights
    MONITORING = 2,  // watch only; any other value counts as MONITORING (shown as NONE)
};

enum PromoteState : std::uint16_t
{
    PROMOTE_NONE = 0,
    PROMOTE_REQUEST = 1,
    PROMOTE_GRANT = 2,
    PROMOTE_REFUSE = 3,
};

// ---- Layouts --------------------------------------------------------------------------------
#pragma pack(push, 1)

// One operator account (72 bytes). Text fields are NUL-terminated within their width.
struct UserInfo
{
    static constexpr std::size_t NameSize = 32;
    static constexpr std::size_t IDSize = 16;
    static constexpr std::size_t PasswordSize = 16;

    char szFullName[NameSize];     // at most 31 characters
    char szID[IDSize];             // login name, at most 15 characters
    char szPassword[PasswordSize]; // only in console requests; castellan always sends zeros
    std::uint32_t dwIP;            // allowed login address, network byte order
    std::uint16_t usAdminLevel;    // AdminLevel
    std::uint16_t usPromoteState;  // PromoteState
};

// One row of the run-info table (600 bytes).
struct RunInfo
{
    static constexpr std::size_t ServerNameSize = 64;
    static constexpr std::size_t PathSize = 260;

    std::uint32_t dwRunID;
    std::uint32_t dwServerIP;   // same encoding as TblServerInfo.IP
    std::uint32_t dwPathID;
    std::uint32_t dwOptionID;
    char szServerName[ServerNameSize];  // at most 63 characters
    char szPath[PathSize];              // at most 259 characters
    char szOption[PathSize];            // at most 259 characters
};

// State of one server process as an agent reports it (92 bytes).
struct ProcessStatus
{
    static constexpr std::uint32_t RunningFlag = 0x01;  // bit 0 of dwProcessFlags
    // bit 1: rest holds the suite agent's AgentStatusRest, state and reason included (AgentStopKind.h)
    static constexpr std::uint32_t DetailFlag = 0x02;
    static constexpr std::size_t RestSize = 72;

    std::uint32_t dwRunID;
    std::uint32_t dwProcessFlags;
    std::uint32_t dwConnectionFlags;  // evaluated per server type by the console
    std::uint32_t dwFirstTime;        // blocked when dwSecondTime exceeds it by more than 30000
    std::uint32_t dwSecondTime;
    std::uint8_t rest[RestSize];      // the agent's; carried unchanged
};

// Manage packet: header, fixed 20-byte part, then usDataLen bytes of data (at offset 32).
struct ManagePacket : PacketHeader
{
    std::uint32_t dwParam1;      // the agent's; relayed unchanged, 0 in packets castellan builds
    std::uint32_t dwParam2;
    std::uint32_t dwParam3;
    std::uint32_t dwRunID;       // ALL_RUN_ID in a console command: every agent; 0 where none
    std::uint16_t usSubCommand;  // CMD_RUN_INFO: RUN_INFO_*; 0 otherwise
    std::uint16_t usDataLen;

    char* Data() { return reinterpret_cast<char*>(this) + sizeof(ManagePacket); }
    const char* Data() const { return reinterpret_cast<const char*>(this) + sizeof(ManagePacket); }
};

// User packet: header, record count, then cUserInfoNum UserInfo records (at offset 13).
struct UserPacket : PacketHeader
{
    std::uint8_t cUserInfoNum;

    UserInfo* Records() { return reinterpret_cast<UserInfo*>(reinterpret_cast<char*>(this) + sizeof(UserPacket)); }
    const UserInfo* Records() const
    {
        return reinterpret_cast<const UserInfo*>(reinterpret_cast<const char*>(this) + sizeof(UserPacket));
    }
};

// Data part of CMD_PROCESS_INFO (the fixed part in front of the user-count entries).
struct ProcessInfoData
{
    static constexpr std::uint32_t KindUserCounts = 1;

    std::uint8_t reserved1[12];  // the agent's
    std::uint32_t dwProcessID;
    std::uint8_t reserved2[4];   // the agent's
    std::uint32_t dwKind;        // KindUserCounts: entries follow
    std::uint32_t dwEntryCount;  // as the agent claims; never read beyond the data
};

// One user-count entry of CMD_PROCESS_INFO.
struct UserCountEntry
{
    std::uint32_t dwServerID;
    std::uint32_t dwUserCount;
};

#pragma pack(pop)

static_assert(sizeof(UserInfo) == 72, "UserInfo is 72 bytes on the wire");
static_assert(sizeof(RunInfo) == 600, "RunInfo is 600 bytes on the wire");
static_assert(sizeof(ProcessStatus) == 92, "ProcessStatus is 92 bytes on the wire");
static_assert(sizeof(ManagePacket) == 32, "the manage packet's fixed part ends at offset 32");
static_assert(sizeof(ManagePacket) - sizeof(PacketHeader) == 20, "20-byte fixed part after the header");
static_assert(sizeof(UserPacket) == 13, "user records start at offset 13");
static_assert(sizeof(ProcessInfoData) == 28, "user-count entries start at data offset 28");
static_assert(sizeof(UserCountEntry) == 8, "a user-count entry is 8 bytes");
static_assert(offsetof(UserInfo, dwIP) == 64 && offsetof(UserInfo, usPromoteState) == 70);
static_assert(offsetof(RunInfo, szPath) == 80 && offsetof(RunInfo, szOption) == 340);

// ---- Sizes and batching ---------------------------------------------------------------------
inline constexpr std::size_t MANAGE_PACKET_MAX = PacketHeader::LengthMask;             // 16383
inline constexpr std::size_t MANAGE_DATA_MAX = MANAGE_PACKET_MAX - sizeof(ManagePacket); // 16351
inline constexpr std::size_t USER_PACKET_MAX_RECORDS = 227;   // 13 + 227 x 72 = 16357 bytes
inline constexpr std::size_t RUN_INFO_PER_PACKET = 27;        // 16200 data bytes
inline constexpr std::size_t PROCESS_STATUS_PER_PACKET = 177; // on agent loss; 16284 data bytes
inline constexpr std::size_t USER_LIST_PER_PACKET = 227;      // accounts of CMD_USER_LIST
inline constexpr std::size_t LOGIN_USER_PER_PACKET = 100;     // logged-in list of CMD_USER_LOGIN

constexpr std::size_t UserPacketLength(std::size_t records) { return sizeof(UserPacket) + records * sizeof(UserInfo); }

static_assert(UserPacketLength(USER_PACKET_MAX_RECORDS) <= MANAGE_PACKET_MAX);
static_assert(RUN_INFO_PER_PACKET * sizeof(RunInfo) <= MANAGE_DATA_MAX);
static_assert(PROCESS_STATUS_PER_PACKET * sizeof(ProcessStatus) <= MANAGE_DATA_MAX);

// ---- Length checks (any thread; failures are logged to `log`, DefaultLog when null) ---------

// True when the packet's total length (length word AND 0x3FFF) is at least 32 and equals
// 32 + usDataLen. Otherwise logs "Invalid packet size : DataLen : %d, Packet size : %d".
// `packet` must hold as many bytes as its length word says; the fixed part is read only when
// the length covers it.
[[nodiscard]] bool CheckManagePacketLength(const PacketHeader* packet, CServerLog* log = nullptr);

// For expectedCount above 0: true when the count byte equals it and the total length is
// expectedCount x 72 + 13, otherwise logs "Invalid packet size : userinfo num : %d, packet
// size : %d" (count byte, length). For expectedCount of 0 or less: true exactly when the packet
// is an empty one of 13 bytes (no log). A packet of at most 12 bytes always fails. Receivers of
// record lists pass the packet's own count byte.
[[nodiscard]] bool CheckUserPacketLength(const PacketHeader* packet, int expectedCount, CServerLog* log = nullptr);
} // namespace ServerManage
