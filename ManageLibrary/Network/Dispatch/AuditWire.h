#pragma once
// The audit query between a MASTER's console and castellan (CMD_AUDIT_QUERY, manage family,
// crypt wrap), shared by both sides. Plain data and pure encode/decode functions; nothing here
// needs the server's network engine or a database. Any thread.
//
// Request: a manage packet with every fixed field 0 and an AuditQueryRequest as its data.
// Answer: zero or more packets with sub-command AUDIT_RECORDS whose data holds encoded records
// (each packet within MANAGE_DATA_MAX), then one with sub-command AUDIT_FINISH and an
// AuditQueryEnd, error 0. A refused or failed query is answered by one packet with every fixed
// field 0, no data and the code (ERROR_MALFORMED, ERROR_NOT_ALLOWED, ERROR_AUDIT_*).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ManageLibrary/Db/AuditTrail.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace ServerManage
{
inline constexpr std::uint16_t AUDIT_RECORDS = 1;
inline constexpr std::uint16_t AUDIT_FINISH = 2;

// Answer codes of CMD_AUDIT_QUERY beside ERROR_MALFORMED and ERROR_NOT_ALLOWED.
inline constexpr std::uint16_t ERROR_AUDIT_LATER = 15;    // too many queries just now
inline constexpr std::uint16_t ERROR_AUDIT_TOO_WIDE = 16; // the read gave up at castellan's bound
inline constexpr std::uint16_t ERROR_AUDIT_FAILED = 17;   // the trail could not be read

#pragma pack(push, 1)
struct AuditQueryRequest
{
    static constexpr std::size_t OperatorSize = 64;
    static constexpr std::size_t KindSize = 16;
    static constexpr std::uint16_t DefaultLimit = 200;
    static constexpr std::uint16_t MaxLimit = 1000;

    std::int64_t sinceMs;     // Time >= since (ms since the epoch, UTC); 0: no bound
    std::int64_t untilMs;     // Time <= until; 0: no bound
    std::int64_t beforeSeq;   // only records older than this one (the next page); 0: the latest
    std::uint32_t runID;      // with hasRunID
    std::uint8_t hasRunID;
    std::uint8_t reserved;
    std::uint16_t limit;      // 1..MaxLimit records
    char operatorID[OperatorSize];  // NUL-terminated within; "" for any
    char kind[KindSize];            // one of AuditKinds, NUL-terminated within; "" for any
};

struct AuditQueryEnd
{
    std::uint32_t records;    // records sent for this query
    std::uint8_t more;        // 1: older records match too (ask again with beforeSeq = oldestSeq)
    std::uint8_t reserved[3];
    std::int64_t oldestSeq;   // Seq of the oldest record sent (0 when none)
};
#pragma pack(pop)

static_assert(sizeof(AuditQueryRequest) == 112);
static_assert(sizeof(AuditQueryEnd) == 16);

namespace AuditWire
{
// Texts of a record are cut to these many bytes on the wire (a text command may be long; the
// full text stays in the trail).
inline constexpr std::size_t MaxShortText = 255;
inline constexpr std::size_t MaxDetail = 1024;
// The most one encoded record takes.
inline constexpr std::size_t MaxRecordSize = 23 + 3 * (1 + MaxShortText) + 2 + MaxDetail;
static_assert(MaxRecordSize <= MANAGE_DATA_MAX);

// The request for a filter; texts longer than their field are refused (false).
bool MakeRequest(const AuditFilter& filter, AuditQueryRequest& request);

// What a request asks for, checked: the exact size, texts terminated within their fields, a
// known kind, a limit within 1..MaxLimit. False for anything else (the answer is then
// ERROR_MALFORMED).
bool ReadRequest(const char* data, std::size_t length, AuditFilter& filter);

// Appends one record's encoding to out (texts cut as above).
void AppendRecord(const AuditRecord& record, std::string& out);

// Decodes the records of one AUDIT_RECORDS packet's data; false (out keeps what was whole) when
// the data ends inside a record.
bool ReadRecords(const char* data, std::size_t length, std::vector<AuditRecord>& out);
} // namespace AuditWire
} // namespace ServerManage
