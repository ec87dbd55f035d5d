#pragma once
// Dispatch of castellan's connection to the StatServer. While connected it is the one dispatch
// registered in the context's StatServer link, through which the user-count report reaches the
// connection; a newer connection that comes up replaces (and closes) the older.
// Made and deleted by the StatServer session policy's dispatch factory; its operations run on
// the process thread. What the StatServer sends is accepted and ignored.

#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

class CCastellanContext;

class CStatServerDispatch : public CZirServerDispatch
{
public:
    // The context must outlive the dispatch.
    CStatServerDispatch(CSession& session, CCastellanContext& context);
    ~CStatServerDispatch() override;

    void Connected() override;
    void Disconnected() override;
    bool DispatchPacket(PacketHeader* packet) override;

private:
    CSingleDispatch& m_link;
};
