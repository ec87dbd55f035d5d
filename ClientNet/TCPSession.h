#pragma once
// The console's TCP session: non-blocking connect, bounded receives into the receive block and
// bounded sends of the send queue. See Session.h for ownership and threads.

#include "ClientNet/Session.h"

namespace ClientNet
{
class CTCPSession : public CSession
{
public:
    using CSession::CSession;
    ~CTCPSession() override;

    int Open(const sockaddr_in& address, int connectedSocket) override;
    // Creates the socket, starts the connect without waiting and registers the session with
    // its manager (not owned). 0, or -1 with one line on standard error.
    int Open(const sockaddr_in& address) override;
    // Up to the maximum receives per call; each chunk goes through the handler's OnReceived.
    // -1 on a socket error, or when the peer closed and nothing is left to send.
    int Recv() override;
    // Up to 20 sends of queued blocks; a block only partly written stays at the head. -1 on a
    // socket error, or when the peer closed and the queue is empty.
    int Send() override;

private:
    // Takes the socket with the given state flags and registers the session (not owned).
    void Adopt(int socket, unsigned flags, const sockaddr_in& address);
};
} // namespace ClientNet
