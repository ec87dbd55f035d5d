#pragma once
// Server-side sending of management packets: builds a manage packet (crypt wrap) or a user
// packet (compress wrap) in a pooled buffer and queues it on a session, or copies one wrapped
// user packet into the send stream of every logged-in console. Castellan's process thread only
// (the broadcast walks the account manager's list of logged-in consoles).

#include <cstddef>
#include <cstdint>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CBufferFactory;
class CSession;
class CToolUserManager;

namespace ServerManage
{
// Queues one manage packet on `session`: fixed part from the arguments, then dataLength bytes
// of `data` (null data sends none, whatever dataLength says), crypt-wrapped with spare 0 and
// `error`. False (the buffer released) when no buffer can be had from the session's factory,
// the data exceeds 16351 bytes, the wrap fails or the session refuses the buffer.
[[nodiscard]] bool SendManagePacket(CSession& session, std::uint8_t command, std::uint32_t param1,
                                    std::uint32_t param2, std::uint32_t param3, std::uint32_t runID,
                                    std::uint16_t dataLength, std::uint16_t subCommand,
                                    const void* data, std::uint16_t error);

// Sends `count` (0..227) records as one user packet, with every password field cleared, compress-
// wrapped with spare 0 and `error`. With a target the packet is queued on it (refused: false).
// Without one it is wrapped once and copied into the send stream of every console logged in at
// the process-wide CToolUserManager (counted there under `command`); that always succeeds once
// the packet is wrapped. Buffers come from `factory`; false when one cannot be had or the wrap
// fails.
[[nodiscard]] bool SendUserPacket(CBufferFactory& factory, CSession* target, const UserInfo* records,
                                  std::size_t count, std::uint8_t command, std::uint16_t error);

// As SendUserPacket without a target, for the consoles logged in at a given account manager.
[[nodiscard]] bool BroadcastUserPacket(CToolUserManager& manager, CBufferFactory& factory,
                                       const UserInfo* records, std::size_t count,
                                       std::uint8_t command, std::uint16_t error);
} // namespace ServerManage
