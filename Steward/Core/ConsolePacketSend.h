#pragma once
// The console's forms of the two management sends: build the packet in a block of the session,
// wrap it and queue it; it goes out at the latest during the next network pass. Console thread.

#include <cstddef>
#include <cstdint>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

namespace ClientNet
{
class CSession;
}

namespace ServerManage
{
// A manage packet (32 + dataLength bytes; the data length field is 0 when data is null),
// crypt-wrapped with spare 0 and error. False when the session gives no block (not connected)
// or the wrap fails; nothing is queued then.
[[nodiscard]] bool SendManagePacket(ClientNet::CSession& session, std::uint8_t command, std::uint32_t param1,
                                    std::uint32_t param2, std::uint32_t param3, std::uint32_t runID,
                                    std::uint16_t dataLength, std::uint16_t subCommand, const void* data,
                                    std::uint16_t error);

// count (0..227) records as one user packet, compress-wrapped with spare 0 and error. The records
// go out unchanged (the login request carries its password). False when a block is missing or
// the compression fails; nothing is queued then.
[[nodiscard]] bool SendUserPacket(ClientNet::CSession& session, const UserInfo* records, std::size_t count,
                                  std::uint8_t command, std::uint16_t error);
} // namespace ServerManage
