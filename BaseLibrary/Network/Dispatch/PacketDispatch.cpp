/*
 * Turns a reference on a dispatch into one on its session, whose count thus decides how long both
 * stay alive.
 */
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"

#include "BaseLibrary/Network/Dispatch/DispatchRef.h"
#include "BaseLibrary/Network/Session/Session.h"

CPacketDispatch::~CPacketDispatch() = default;

void CDispatchSessionCounting::AddRef(CPacketDispatch* dispatch)
{
    dispatch->GetSession().AddRef();
}

void CDispatchSessionCounting::Release(CPacketDispatch* dispatch)
{
    dispatch->GetSession().Release();
}
