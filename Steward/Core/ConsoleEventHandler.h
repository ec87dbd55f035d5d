#pragma once
// The event handler of the console's session to castellan: connect completion, close and every
// received packet go to the console application. Console thread only; the session owns it.

#include "ClientNet/ClientEventHandler.h"

class CStewardApp;

class CConsoleEventHandler : public ClientNet::CClientEventHandler
{
public:
    // app must outlive the handler (it owns the session manager that deletes the session).
    explicit CConsoleEventHandler(CStewardApp& app);

    int OnOpen(ClientNet::CSession& session, int error) override;
    int OnClose(ClientNet::CSession& session) override;
    int ProcessPacket(ClientNet::CSession& session, const char* packet, const sockaddr_in& peer) override;

private:
    CStewardApp& m_app;
};
