#pragma once
// The console's connection file: where castellan's tool listener is and how to trust it. Read
// afresh on every call (the operator may edit it between connection attempts); the suite writes
// only the pin an operator accepted. Any thread.
//   [CONNECTION]  CastellanIP=<dotted IPv4>  CastellanPort=<port>
//                 TLS=1  CAFile=<PEM file>  or  CastellanFingerprint=SHA256:<64 hex digits>
// A missing file or key gives an empty address and port 0; the connection attempt then fails.
// TLS=1 without CAFile and fingerprint: the console shows castellan's fingerprint at the first
// contact and saves it as the pin once the operator trusts it.

#include <cstddef>
#include <string>

struct CStewardConnection
{
    static constexpr const char* DefaultPath = "./ZirSetupSteward.ini";
    static constexpr std::size_t MaxAddressLength = 259;

    std::string m_castellanIP; // as written, at most MaxAddressLength characters
    int m_castellanPort = 0;   // as written; the caller checks the range when it connects
    bool m_tls = false;        // TLS=1
    std::string m_caFile;      // relative paths are taken from the file's own directory
    std::string m_fingerprint; // as written (the TLS layer checks its form)
};

CStewardConnection ReadStewardConnection(const char* path = CStewardConnection::DefaultPath);
// Writes CastellanFingerprint=`fingerprint` into [CONNECTION] of the file, keeping the rest.
[[nodiscard]] bool SaveCastellanFingerprint(const std::string& fingerprint,
                                            const char* path = CStewardConnection::DefaultPath);
