/*
 * Loads the address and port from the setup file at construction, and Write stores the current
 * values under the same section and keys. Changes made in between stay in memory until Write is
 * called.
 */
#include "Registrar/Core/BailiffSetupFile.h"

#include "BaseLibrary/Network/Session/INETAddr.h"
#include "BaseLibrary/Utility/Ini/IniFile.h"

CBailiffSetupFile& CBailiffSetupFile::GetInstance()
{
    static CBailiffSetupFile instance;
    return instance;
}

CBailiffSetupFile::CBailiffSetupFile(const std::string& path) : m_path(path)
{
    char text[260] = {};
    Ini::GetString(Section, "CastellanIP", "", text, sizeof(text), m_path.c_str());
    std::uint32_t address = 0;
    // Parsed into a local first, so an unusable text leaves m_address at 0.
    if (CINETAddr::ParseDotted(text, address))
        m_address = address;
    m_port = Ini::GetInt(Section, "CastellanPort", DefaultPort, m_path.c_str());
}

bool CBailiffSetupFile::Write() const
{
    char address[CINETAddr::TextSize] = {};
    CINETAddr::ToDotted(m_address, address);
    const std::string port = std::to_string(m_port);
    return Ini::WriteString(Section, "CastellanIP", address, m_path.c_str()) &&
           Ini::WriteString(Section, "CastellanPort", port.c_str(), m_path.c_str());
}
