#pragma once
// CDispatchRef: a dispatch held through a reference on its session (CSession::AddRef/Release),
// so the session, and with it the dispatch, is not eliminated while the holder lives. Tables
// that keep dispatches of other connections (requests, agents, the StatServer link) and the
// code that borrows from them hold them this way. Any thread.

#include "BaseLibrary/Pattern/RefPtr.h"

class CPacketDispatch;

struct CDispatchSessionCounting
{
    static void AddRef(CPacketDispatch* dispatch);
    static void Release(CPacketDispatch* dispatch);
};

using CDispatchRef = CRefPtr<CPacketDispatch, CDispatchSessionCounting>;
