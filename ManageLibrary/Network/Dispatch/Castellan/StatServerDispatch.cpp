#include "ManageLibrary/Network/Dispatch/Castellan/StatServerDispatch.h"

#include "BaseLibrary/Log/ServerLog.h"

CSingleDispatch& CStatServerDispatch::GetStorage()
{
    static CSingleDispatch storage;
    return storage;
}

CStatServerDispatch::CStatServerDispatch(CSession& session)
    : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch)
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStatServerDispatch Created", static_cast<void*>(this));
}

CStatServerDispatch::~CStatServerDispatch()
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStatServerDispatch Destroyed", static_cast<void*>(this));
}

void CStatServerDispatch::Connected()
{
    GetStorage().SetDispatch(this);
}

void CStatServerDispatch::Disconnected()
{
    GetStorage().RemoveDispatch(this);
}

bool CStatServerDispatch::DispatchPacket(PacketHeader*)
{
    return true;
}
