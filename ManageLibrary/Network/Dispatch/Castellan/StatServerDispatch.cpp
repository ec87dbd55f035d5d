/*
 * Keeps the context's StatServer link in step with one connection: the dispatch enters itself when
 * the connection comes up and takes itself out when it goes down, so senders reach the connection
 * through the link and incoming packets change nothing.
 */
#include "ManageLibrary/Network/Dispatch/Castellan/StatServerDispatch.h"

#include "BaseLibrary/Log/ServerLog.h"
#include "ManageLibrary/Network/Dispatch/Castellan/CastellanContext.h"

CStatServerDispatch::CStatServerDispatch(CSession& session, CCastellanContext& context)
    : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch), m_link(context.statServer)
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStatServerDispatch Created", static_cast<void*>(this));
}

CStatServerDispatch::~CStatServerDispatch()
{
    ZIR_LOG(DefaultLog, LOG_DET, "this:0x%p/CStatServerDispatch Destroyed", static_cast<void*>(this));
}

void CStatServerDispatch::Connected()
{
    m_link.SetDispatch(this);
}

void CStatServerDispatch::Disconnected()
{
    m_link.RemoveDispatch(this);
}

bool CStatServerDispatch::DispatchPacket(PacketHeader*)
{
    return true;
}
