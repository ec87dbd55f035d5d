/*
 * Reads the console's connection settings from an ini file into a CStewardConnection, and writes
 * the fingerprint back under the key the reader takes it from, so a saved pin is found by the next
 * read.
 */
#include "ManageLibrary/Setup/StewardConnection.h"

#include <filesystem>

#include "BaseLibrary/Utility/Ini/IniFile.h"

CStewardConnection ReadStewardConnection(const char* path)
{
    CIniFile file;
    (void)file.Load(path);
    CStewardConnection connection;
    char address[CStewardConnection::MaxAddressLength + 1];
    file.GetString("CONNECTION", "CastellanIP", "", address, sizeof(address));
    connection.m_castellanIP = address;
    connection.m_castellanPort = file.GetInt("CONNECTION", "CastellanPort", 0);
    connection.m_tls = file.GetInt("CONNECTION", "TLS", 0) != 0;
    char text[4096];
    file.GetString("CONNECTION", "CAFile", "", text, sizeof(text));
    connection.m_caFile = text;
    // An empty CAFile must stay empty; joined to the directory it would look like a configured
    // path. With path "./ZirSetupSteward.ini", "ca.pem" becomes "./ca.pem".
    if (!connection.m_caFile.empty() && connection.m_caFile[0] != '/')
    {
        const std::filesystem::path directory = std::filesystem::path(path).parent_path();
        connection.m_caFile = (directory / connection.m_caFile).string();
    }
    file.GetString("CONNECTION", "CastellanFingerprint", "", text, sizeof(text));
    connection.m_fingerprint = text;
    return connection;
}

bool SaveCastellanFingerprint(const std::string& fingerprint, const char* path)
{
    return Ini::WriteString("CONNECTION", "CastellanFingerprint", fingerprint.c_str(), path);
}
