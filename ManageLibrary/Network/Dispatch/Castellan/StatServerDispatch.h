#pragma once
// Dispatch of castellan's connection to the StatServer. While connected it is the one dispatch
// registered in the process-wide storage GetStorage(), through which the user-count report
// reaches the connection; a newer connection that comes up replaces (and closes) the older.
// Made and deleted by the StatServer session policy's dispatch factory; its operations run on
// the process thread. What the StatServer sends is accepted and ignored.

#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

class CStatServerDispatch : public CZirServerDispatch
{
public:
    // The registered StatServer connection. Any thread.
    static CSingleDispatch& GetStorage();

    explicit CStatServerDispatch(CSession& session);
    ~CStatServerDispatch() override;

    void Connected() override;
    void Disconnected() override;
    bool DispatchPacket(PacketHeader* packet) override;
};
