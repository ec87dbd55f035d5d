// Fuzz target: packets from castellan, as the console's receive step hands them over, fed to the
// console's handlers one after another, so that state built by one packet meets the next.
// Input: a sequence of records {length (2 bytes, little-endian), that many packet bytes}. Each
// packet is copied into a buffer of exactly its size, with the start byte and the length word
// set as the receive step guarantees (the flag bits come from the input).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ClientNet/TCPSession.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/Core/ConsoleEventHandler.h"
#include "Steward/Core/StewardApp.h"

namespace
{
class CDiscardingPoster : public IStewardMessagePoster
{
public:
    void PostStewardMessage(StewardWindow, CStewardMessage) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CDiscardingPoster poster;
    CStewardFiles files;
    files.m_connection = "/nonexistent/ZirSetupSteward.ini";
    files.m_serverGroup = "/nonexistent/ZirSetupServerGroup.ini";
    files.m_bind = "/nonexistent/ZirSetupBindServerID.ini";
    CStewardApp app(poster, files);
    int view = 0, dialog = 0, frame = 0;
    app.RegisterWindow(STEWARD_MAIN_VIEW, &view);
    app.RegisterWindow(STEWARD_ACCOUNT_DIALOG, &dialog);
    app.SetMainFrame(&frame);
    // A few bindings, so that the run-info check and the process states get past the bind table.
    for (std::uint32_t runID = 0; runID < 8; ++runID)
        (void)app.GetBindTable().Bind(runID, ServerID::Make(runID, 1, 1, 1));
    ClientNet::CTCPSession session(app.GetSessionMgr(), new CConsoleEventHandler(app));

    while (size >= 2)
    {
        std::size_t length = data[0] | static_cast<std::size_t>(data[1]) << 8;
        const std::uint16_t flags = static_cast<std::uint16_t>(length & PacketHeader::FlagMask);
        length &= PacketHeader::LengthMask;
        data += 2;
        size -= 2;
        if (length < sizeof(PacketHeader) || length > size)
            break;
        auto packet = std::make_unique<char[]>(length);
        std::memcpy(packet.get(), data, length);
        auto* header = reinterpret_cast<PacketHeader*>(packet.get());
        header->StartBit = PacketHeader::StartBitValue;
        header->Len = static_cast<std::uint16_t>(flags | length);
        (void)app.ProcessPacket(session, packet.get());
        data += length;
        size -= length;
    }
    return 0;
}
