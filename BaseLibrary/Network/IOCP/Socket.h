#pragma once
// Engine-internal: the socket objects behind the engine's opaque CSocket and CListenSocket.
// Included only by engine sources. A socket lives on the port it was created on and is used
// under its owner's lock (session or listener); Asio sockets are not safe for concurrent use.

#include "BaseLibrary/Network/Asio/Asio.h"

class CSocket
{
public:
    explicit CSocket(boost::asio::io_context& context) : m_socket(context) {}
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    boost::asio::ip::tcp::socket& Get() { return m_socket; }
    const boost::asio::ip::tcp::socket& Get() const { return m_socket; }
    bool IsOpen() const { return m_socket.is_open(); }
    // The descriptor as a number for log lines (-1 when closed).
    int Handle() { return m_socket.is_open() ? static_cast<int>(m_socket.native_handle()) : -1; }

private:
    boost::asio::ip::tcp::socket m_socket;
};

class CListenSocket
{
public:
    explicit CListenSocket(boost::asio::io_context& context) : m_acceptor(context), m_retryTimer(context) {}
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    boost::asio::ip::tcp::acceptor& Get() { return m_acceptor; }
    // Delays replacement accepts while the process is out of descriptors.
    boost::asio::steady_timer& RetryTimer() { return m_retryTimer; }

private:
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
};
