/*
 * Forwards each session event to the application and drops the peer address; opening and closing
 * report 0 whatever the application did, while ProcessPacket hands back the application's own
 * result.
 */
#include "Steward/Core/ConsoleEventHandler.h"

#include "Steward/Core/StewardApp.h"

CConsoleEventHandler::CConsoleEventHandler(CStewardApp& app)
    : CClientEventHandler(Unlimited, app.GetSessionMgr()), m_app(app)
{
}

int CConsoleEventHandler::OnOpen(ClientNet::CSession& session, int error)
{
    m_app.OnConnectCompleted(session, error);
    return 0;
}

int CConsoleEventHandler::OnClose(ClientNet::CSession& session)
{
    m_app.OnSessionClosed(session);
    return 0;
}

int CConsoleEventHandler::ProcessPacket(ClientNet::CSession& session, const char* packet, const sockaddr_in&)
{
    return m_app.ProcessPacket(session, packet);
}
