/*
 * Checks that audit queries and audit records survive the trip through their wire form, and that
 * damaged bytes are refused. A filter becomes a fixed-size request with MakeRequest and is read
 * back with ReadRequest, which must return false for a wrong size or a bad field. Records are
 * appended one after another to a single string and split again by ReadRecords, which reports a
 * cut packet but still hands over the records before the cut.
 */
#include "ManageLibrary/Network/Dispatch/AuditWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{
using namespace ServerManage;

TEST(AuditWire, ARequestCarriesTheFilterAndOnlyAWellFormedOneIsRead)
{
    AuditFilter filter;
    filter.sinceMs = 1000;
    filter.untilMs = 2000;
    filter.beforeSeq = 77;
    // Above 2147483647, the signed 32-bit maximum, so a RunID squeezed through a signed 32-bit
    // value would come back negative.
    filter.runID = 4000000000LL;
    filter.operatorID = "registrar:operator";
    filter.kind = AuditKinds::Command;
    filter.limit = 25;
    AuditQueryRequest request;
    ASSERT_TRUE(AuditWire::MakeRequest(filter, request));
    AuditFilter read;
    ASSERT_TRUE(AuditWire::ReadRequest(reinterpret_cast<const char*>(&request), sizeof(request), read));
    EXPECT_EQ(read.sinceMs, 1000);
    EXPECT_EQ(read.untilMs, 2000);
    EXPECT_EQ(read.beforeSeq, 77);
    EXPECT_EQ(read.runID, 4000000000LL);
    EXPECT_EQ(read.operatorID, "registrar:operator");
    EXPECT_EQ(read.kind, "command");
    EXPECT_EQ(read.limit, 25u);

    // An empty filter asks for the latest page of everything.
    ASSERT_TRUE(AuditWire::MakeRequest(AuditFilter{}, request));
    // `read` still holds the first filter here, so the checks below also prove that absent fields
    // are reset and not left over.
    ASSERT_TRUE(AuditWire::ReadRequest(reinterpret_cast<const char*>(&request), sizeof(request), read));
    EXPECT_FALSE(read.sinceMs || read.untilMs || read.beforeSeq || read.runID || read.operatorID || read.kind);
    EXPECT_EQ(read.limit, AuditQueryRequest::DefaultLimit);
    AuditFilter tooLong;
    // Exactly OperatorSize characters: the text is refused, not cut, since a shortened ID would
    // query another operator.
    tooLong.operatorID = std::string(AuditQueryRequest::OperatorSize, 'a');
    EXPECT_FALSE(AuditWire::MakeRequest(tooLong, request));

    // What a hostile console may send instead.
    const std::pair<const char*, std::function<void(AuditQueryRequest&)>> bad[] = {
        {"unterminated operator", [](AuditQueryRequest& r) { std::memset(r.operatorID, 'x', sizeof(r.operatorID)); }},
        {"unterminated kind", [](AuditQueryRequest& r) { std::memset(r.kind, 'x', sizeof(r.kind)); }},
        {"unknown kind", [](AuditQueryRequest& r) { std::strcpy(r.kind, "drop"); }},
        {"limit 0", [](AuditQueryRequest& r) { r.limit = 0; }},
        {"limit over the most", [](AuditQueryRequest& r) { r.limit = AuditQueryRequest::MaxLimit + 1; }},
        {"RunID flag 2", [](AuditQueryRequest& r) { r.hasRunID = 2; }},
        {"negative since", [](AuditQueryRequest& r) { r.sinceMs = -5; }},
        {"negative page", [](AuditQueryRequest& r) { r.beforeSeq = -1; }},
    };
    for (const auto& [what, spoil] : bad)
    {
        // A fresh valid request each round, so that the one spoiled field is the only ground for
        // refusal.
        ASSERT_TRUE(AuditWire::MakeRequest(AuditFilter{}, request));
        spoil(request);
        EXPECT_FALSE(AuditWire::ReadRequest(reinterpret_cast<const char*>(&request), sizeof(request), read)) << what;
    }
    // Rebuilt because the last case left beforeSeq at -1, which would be refused whatever the
    // size.
    ASSERT_TRUE(AuditWire::MakeRequest(AuditFilter{}, request));
    for (std::size_t size : {std::size_t{0}, sizeof(request) - 1, sizeof(request) + 1})
        EXPECT_FALSE(AuditWire::ReadRequest(reinterpret_cast<const char*>(&request), size, read)) << size;
}

TEST(AuditWire, RecordsRoundTripWithLongTextsCutAndATruncatedPacketKeepsItsWholeRecords)
{
    AuditRecord a;
    a.seq = 12;
    a.timeMs = 1766345714123;
    a.operatorID = "boss";
    a.address = "127.0.0.1";
    a.kind = "command";
    a.runID = 7;
    a.answer = 3;
    // 6 + 5000 + 1 = 5007 characters; only the first MaxDetail are expected back.
    a.detail = "text '" + std::string(5000, 'y') + "'";
    AuditRecord b;
    b.seq = 13;
    b.timeMs = 1766345715000;
    b.operatorID = "castellan";
    b.kind = "start";
    b.detail = "castellan started";
    std::string data;
    AuditWire::AppendRecord(a, data);
    // Where the second record begins; the cuts below are measured from it.
    const std::size_t first = data.size();
    AuditWire::AppendRecord(b, data);
    EXPECT_LE(first, AuditWire::MaxRecordSize);

    std::vector<AuditRecord> out;
    ASSERT_TRUE(AuditWire::ReadRecords(data.data(), data.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, 12);
    EXPECT_EQ(out[0].timeMs, a.timeMs);
    EXPECT_EQ(out[0].runID, 7);
    EXPECT_EQ(out[0].answer, 3);
    EXPECT_EQ(out[0].detail, a.detail.substr(0, AuditWire::MaxDetail));
    EXPECT_EQ(out[1].operatorID, "castellan");
    // Never set in `b`, so they must come back as absent, not as 0.
    EXPECT_FALSE(out[1].runID);
    EXPECT_FALSE(out[1].answer);
    EXPECT_EQ(out[1].address, "");

    // The first two cuts end inside the second record and leave one whole record; 3 bytes end
    // inside the first and leave none.
    for (std::size_t cut : {data.size() - 1, first + 5, std::size_t{3}})
    {
        out.clear();
        EXPECT_FALSE(AuditWire::ReadRecords(data.data(), cut, out)) << cut;
        EXPECT_EQ(out.size(), cut > first ? 1u : 0u) << cut;
    }
}
} // namespace
