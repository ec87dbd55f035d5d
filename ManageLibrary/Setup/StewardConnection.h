#pragma once
// The console's connection file: where castellan's tool listener is. Read afresh on every call
// (the operator may edit it between connection attempts); never written by the suite. Any thread.
//   [CONNECTION]  CastellanIP=<dotted IPv4>  CastellanPort=<port>
// A missing file or key gives an empty address and port 0; the connection attempt then fails.

#include <cstddef>
#include <string>

struct CStewardConnection
{
    static constexpr const char* DefaultPath = "./ZirSetupSteward.ini";
    static constexpr std::size_t MaxAddressLength = 259;

    std::string m_castellanIP; // as written, at most MaxAddressLength characters
    int m_castellanPort = 0;   // as written; the caller checks the range when it connects
};

CStewardConnection ReadStewardConnection(const char* path = CStewardConnection::DefaultPath);
