/*
 * Converts audit filters and audit records to and from the bytes that a console and castellan
 * exchange. A filter travels as one fixed-size struct in which 0 or an empty text stands for "not
 * set"; records travel one after another, each with fixed fields followed by four texts that carry
 * their length in front. Each writer has a matching reader, and both must handle the same fields
 * in the same order and width, since nothing in the data names a field. No state is kept between
 * calls.
 */
#include "ManageLibrary/Network/Dispatch/AuditWire.h"

#include <algorithm>
#include <cstring>

namespace ServerManage
{
namespace
{
// These bits tell an absent value from a stored 0; the value's bytes are on the wire either way.
constexpr std::uint8_t HasRunID = 0x01;
constexpr std::uint8_t HasAnswer = 0x02;

// The type of the argument sets the width on the wire, which is why callers cast. Bytes go out in
// the machine's own order.
template <class T>
void Put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// max must fit in Length, as 255 does in one byte and 1024 in two; otherwise the prefix would wrap
// and the reader would lose its place.
template <class Length>
void PutText(std::string& out, const std::string& text, std::size_t max)
{
    const std::size_t n = std::min(text.size(), max);
    Put(out, static_cast<Length>(n));
    out.append(text.data(), n);
}

// Reads from a bounded cursor; every read fails once the data is used up.
class CReader
{
public:
    CReader(const char* data, std::size_t length) : m_at(data), m_end(data + length) {}
    bool AtEnd() const { return m_at == m_end; }
    template <class T>
    bool Get(T& value)
    {
        // Comparing what is left, instead of moving the pointer first, keeps the cursor within the
        // data.
        if (static_cast<std::size_t>(m_end - m_at) < sizeof(T))
            return false;
        std::memcpy(&value, m_at, sizeof(T));
        m_at += sizeof(T);
        return true;
    }
    // When the length can be read but the text is short, the cursor already stands behind the
    // length, so a caller must give up after a failure.
    template <class Length>
    bool GetText(std::string& text)
    {
        Length n = 0;
        if (!Get(n) || static_cast<std::size_t>(m_end - m_at) < n)
            return false;
        text.assign(m_at, n);
        m_at += n;
        return true;
    }

private:
    const char* m_at;
    const char* m_end;
};

// The text of a fixed field, or false when it is not terminated within the field.
bool FieldText(const char* field, std::size_t size, std::string& text)
{
    const std::size_t n = strnlen(field, size);
    if (n == size)
        return false;
    text.assign(field, n);
    return true;
}
} // namespace

bool AuditWire::MakeRequest(const AuditFilter& filter, AuditQueryRequest& request)
{
    // Zeroing first supplies the NUL after each text, since only the characters are copied below.
    request = AuditQueryRequest{};
    request.sinceMs = filter.sinceMs.value_or(0);
    request.untilMs = filter.untilMs.value_or(0);
    request.beforeSeq = filter.beforeSeq.value_or(0);
    if (filter.runID)
    {
        // 4294967295 still fits the field; 4294967296 is refused, as the cast would turn it into
        // run 0.
        if (*filter.runID < 0 || *filter.runID > 0xFFFFFFFFLL)
            return false;
        request.runID = static_cast<std::uint32_t>(*filter.runID);
        request.hasRunID = 1;
    }
    const std::size_t limit = filter.limit ? filter.limit : AuditQueryRequest::DefaultLimit;
    // The cap is applied before narrowing: 65736 becomes 1000, where a bare cast would give 200.
    request.limit = static_cast<std::uint16_t>(std::min<std::size_t>(limit, AuditQueryRequest::MaxLimit));
    const std::string who = filter.operatorID.value_or("");
    const std::string kind = filter.kind.value_or("");
    // ">=" keeps one byte for the NUL, so an operator ID has at most 63 bytes and a kind 15.
    if (who.size() >= sizeof(request.operatorID) || kind.size() >= sizeof(request.kind))
        return false;
    std::memcpy(request.operatorID, who.data(), who.size());
    std::memcpy(request.kind, kind.data(), kind.size());
    return true;
}

bool AuditWire::ReadRequest(const char* data, std::size_t length, AuditFilter& filter)
{
    filter = AuditFilter{};
    if (!data || length != sizeof(AuditQueryRequest))
        return false;
    AuditQueryRequest request;
    std::memcpy(&request, data, sizeof(request));
    std::string who;
    std::string kind;
    if (!FieldText(request.operatorID, sizeof(request.operatorID), who) ||
        !FieldText(request.kind, sizeof(request.kind), kind))
        return false;
    if (!kind.empty() && !AuditKinds::IsKnown(kind))
        return false;
    // All checks come before the filter is filled, so a refused request leaves it at its defaults.
    // A limit of 0 is refused here because MakeRequest has already replaced it.
    if (request.limit == 0 || request.limit > AuditQueryRequest::MaxLimit || request.hasRunID > 1 ||
        request.sinceMs < 0 || request.untilMs < 0 || request.beforeSeq < 0)
        return false;
    if (request.sinceMs)
        filter.sinceMs = request.sinceMs;
    if (request.untilMs)
        filter.untilMs = request.untilMs;
    if (request.beforeSeq)
        filter.beforeSeq = request.beforeSeq;
    if (request.hasRunID)
        filter.runID = request.runID;
    if (!who.empty())
        filter.operatorID = who;
    if (!kind.empty())
        filter.kind = kind;
    filter.limit = request.limit;
    return true;
}

void AuditWire::AppendRecord(const AuditRecord& record, std::string& out)
{
    Put(out, record.seq);
    Put(out, record.timeMs);
    Put(out, static_cast<std::uint32_t>(record.runID.value_or(0)));
    // A record with both values gets 1 | 2 = 3.
    Put(out, static_cast<std::uint8_t>((record.runID ? HasRunID : 0) | (record.answer ? HasAnswer : 0)));
    Put(out, static_cast<std::uint16_t>(record.answer.value_or(0)));
    PutText<std::uint8_t>(out, record.operatorID, MaxShortText);
    PutText<std::uint8_t>(out, record.address, MaxShortText);
    PutText<std::uint8_t>(out, record.kind, MaxShortText);
    PutText<std::uint16_t>(out, record.detail, MaxDetail);
}

// Adds to out without clearing it, so the packets of one answer can be gathered in one vector.
// Empty data is valid and adds nothing.
bool AuditWire::ReadRecords(const char* data, std::size_t length, std::vector<AuditRecord>& out)
{
    CReader in(data, length);
    while (!in.AtEnd())
    {
        AuditRecord record;
        std::uint32_t runID = 0;
        std::uint8_t flags = 0;
        std::uint16_t answer = 0;
        // The || chain runs left to right and stops at the first failure, so this is also the wire
        // order and must match AppendRecord.
        if (!in.Get(record.seq) || !in.Get(record.timeMs) || !in.Get(runID) || !in.Get(flags) || !in.Get(answer) ||
            !in.GetText<std::uint8_t>(record.operatorID) || !in.GetText<std::uint8_t>(record.address) ||
            !in.GetText<std::uint8_t>(record.kind) || !in.GetText<std::uint16_t>(record.detail))
            return false;
        if (flags & HasRunID)
            record.runID = runID;
        if (flags & HasAnswer)
            record.answer = answer;
        // Reached only with a whole record, so a cut one never gets into out.
        out.push_back(std::move(record));
    }
    return true;
}
} // namespace ServerManage
