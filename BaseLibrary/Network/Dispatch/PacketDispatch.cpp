#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"

CPacketDispatch::~CPacketDispatch() = default;
