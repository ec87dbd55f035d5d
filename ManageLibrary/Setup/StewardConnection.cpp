#include "ManageLibrary/Setup/StewardConnection.h"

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
    return connection;
}
