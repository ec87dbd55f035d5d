// Arbitrary byte streams through the server dispatch base as a session hands them on: received in
// chunks of varying size (the unconsumed rest kept in front of the next chunk, as in the session's
// receive buffer), cut and unwrapped into the pending queue (ParseData) and handed on ten at a
// time (Dispatch), with handlers that hold packets back or fail. Afterwards nothing may be left
// counted against the byte budgets. Any crash, leak or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionMgr.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Command 0xEE fails the handler; command 0xEF holds the packets behind it for one call; the
// first byte of the input decides whether the session is a guest.
class CFuzzDispatch : public CZirServerDispatch
{
public:
    explicit CFuzzDispatch(CSession& session) : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch) {}
    bool DispatchPacket(PacketHeader* packet) override
    {
        Check((packet->Len & PacketHeader::LengthMask) >= sizeof(PacketHeader));
        if (packet->Cmd == 0xEF)
            m_hold = true;
        return packet->Cmd != 0xEE;
    }
    bool Dispatch() override
    {
        const bool result = CZirServerDispatch::Dispatch();
        m_hold = false;
        return result;
    }
    void MakeGuest(bool guest) { SetGuest(guest); }

protected:
    bool HoldsPackets() const override { return m_hold; }

private:
    bool m_hold = false;
};

CSessionMgr* g_sessions = nullptr;
CSessionPolicy* g_policy = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SessionLog.SetKindMask(0);
    DefaultLog.SetKindMask(0);
    g_sessions = new CSessionMgr;
    g_policy = CSessionPolicy::Create<CFuzzDispatch>();
    return g_policy ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    CSession* session = g_sessions->CreateSession(g_policy);
    if (!session || !session->GetDispatch())
    {
        g_sessions->Delete(session);
        return 0;
    }
    auto* dispatch = static_cast<CFuzzDispatch*>(session->GetDispatch());
    dispatch->MakeGuest(data[0] & 1);
    const std::size_t chunk = 1 + data[1] * 64u;
    std::string buffer;
    bool open = true;
    for (std::size_t at = 2; at < size && open;)
    {
        const std::size_t n = std::min(chunk, size - at);
        buffer.append(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        open = dispatch->ParseData(buffer.data(), length);
        if (open)
        {
            Check(length <= buffer.size());
            buffer.erase(0, length);
            open = dispatch->Dispatch();
        }
    }
    for (int i = 0; open && i < 1000 && dispatch->GetPendingCount() != 0; ++i)
        open = dispatch->Dispatch();
    g_sessions->Delete(session);
    Check(CZirServerDispatch::GetGuestBytes() == 0);
    return 0;
}
