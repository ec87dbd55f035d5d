#pragma once
// Helpers of the console core's tests: a poster that records every message the core posts, and
// builders of packets as the handlers receive them (unwrapped: header in clear, body plain).
// Header-only; one test thread.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "Steward/Core/StewardApp.h"
#include "Steward/Core/StewardMessage.h"

namespace StewardTest
{
// One posted message as the windows would see it.
struct CPosted
{
    StewardWindow window = nullptr;
    std::string name;
    std::string text; // REPORT_MESSAGE
    int kind = -1;    // REPORT_MESSAGE
    bool hasRecord = false;
    ServerManage::UserInfo record{};
};

class CRecordingPoster : public IStewardMessagePoster
{
public:
    void PostStewardMessage(StewardWindow window, CStewardMessage message) override
    {
        CPosted p;
        p.window = window;
        p.name = message.GetName();
        if (message.m_id == EStewardMessage::ReportMessage)
        {
            p.text = message.m_text.c_str();
            p.kind = message.m_kind;
        }
        if (message.m_record)
        {
            p.hasRecord = true;
            p.record = *message.m_record;
        }
        m_posted.push_back(p);
    }

    // Names of everything posted, report lines as "REPORT_MESSAGE:<text>" without the session
    // pointer (which differs per run): "SS:<p>/" is written "SS:*/".
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const CPosted& p : m_posted)
            out.push_back(p.name == "REPORT_MESSAGE" ? "REPORT_MESSAGE:" + WithoutPointer(p.text) : p.name);
        return out;
    }
    std::vector<std::string> Reports() const
    {
        std::vector<std::string> out;
        for (const CPosted& p : m_posted)
            if (p.name == "REPORT_MESSAGE")
                out.push_back(WithoutPointer(p.text));
        return out;
    }
    bool Has(const std::string& nameOrReport) const
    {
        for (const std::string& n : Names())
            if (n == nameOrReport || n == "REPORT_MESSAGE:" + nameOrReport)
                return true;
        return false;
    }
    std::vector<CPosted>& Posted() { return m_posted; }
    void Clear() { m_posted.clear(); }

    static std::string WithoutPointer(const std::string& text)
    {
        if (text.rfind("SS:0x", 0) != 0)
            return text;
        const std::size_t slash = text.find('/');
        return "SS:*" + text.substr(slash);
    }

private:
    std::vector<CPosted> m_posted;
};

// A manage packet as the handler receives it.
inline std::string ManageBytes(std::uint8_t cmd, std::uint32_t runID, const std::string& data,
                               std::uint16_t subCommand = 0, std::uint16_t error = 0)
{
    std::string p(sizeof(ServerManage::ManagePacket), '\0');
    auto* m = reinterpret_cast<ServerManage::ManagePacket*>(p.data());
    m->StartBit = PacketHeader::StartBitValue;
    m->Cmd = cmd;
    m->Len = static_cast<std::uint16_t>((p.size() + data.size()) | PacketHeader::EncipheredFlag);
    m->Error = error;
    m->dwRunID = runID;
    m->usSubCommand = subCommand;
    m->usDataLen = static_cast<std::uint16_t>(data.size());
    return p + data;
}

// A user packet as the handler receives it.
inline std::string UserBytes(std::uint8_t cmd, const std::vector<ServerManage::UserInfo>& records,
                             std::uint16_t error = 0)
{
    std::string p(sizeof(ServerManage::UserPacket), '\0');
    p[sizeof(PacketHeader)] = static_cast<char>(records.size());
    if (!records.empty())
        p.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(ServerManage::UserInfo));
    auto* h = reinterpret_cast<PacketHeader*>(p.data());
    h->StartBit = PacketHeader::StartBitValue;
    h->Cmd = cmd;
    h->Len = static_cast<std::uint16_t>(p.size() | PacketHeader::CompressedFlag);
    h->Error = error;
    return p;
}

// Sets the length word of a built packet to another size (its bytes stay as they are).
inline std::string WithLength(std::string packet, std::size_t length)
{
    auto* h = reinterpret_cast<PacketHeader*>(packet.data());
    h->Len = static_cast<std::uint16_t>((h->Len & PacketHeader::FlagMask) | length);
    packet.resize(std::max(packet.size(), length));
    return packet;
}

inline ServerManage::UserInfo User(const char* id, std::uint16_t level = ServerManage::MONITORING,
                                   std::uint16_t promote = ServerManage::PROMOTE_NONE, const char* name = "")
{
    ServerManage::UserInfo u{};
    std::strncpy(u.szID, id, sizeof(u.szID) - 1);
    std::strncpy(u.szFullName, name, sizeof(u.szFullName) - 1);
    u.usAdminLevel = level;
    u.usPromoteState = promote;
    return u;
}

inline ServerManage::RunInfo MakeRunInfo(std::uint32_t runID, const char* path, const char* option = "")
{
    ServerManage::RunInfo r{};
    r.dwRunID = runID;
    std::strncpy(r.szPath, path, sizeof(r.szPath) - 1);
    std::strncpy(r.szOption, option, sizeof(r.szOption) - 1);
    std::strncpy(r.szServerName, "Machine", sizeof(r.szServerName) - 1);
    return r;
}

template <class Record>
std::string DataOf(const std::vector<Record>& records)
{
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

// IDs of a list, in order.
inline std::vector<std::string> IDs(const CStewardApp::UserList& list)
{
    std::vector<std::string> out;
    for (const ServerManage::UserInfo& u : list)
        out.push_back(std::string(u.szID, strnlen(u.szID, sizeof(u.szID))));
    return out;
}
} // namespace StewardTest
