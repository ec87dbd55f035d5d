#pragma once
// The agents' setup file "./RegistrarClient.ini": where castellan listens for agents, in
// section Bailiff as CastellanIP (dotted text) and CastellanPort (decimal). The setup editor
// shows what the file holds and writes it anew; the operator copies it to the game machines.
// One process-wide object (GetInstance), created at first use, which reads the file once; later
// uses see the values last read or written in this run. Tests make their own on another path.
// User-interface thread only.

#include <cstdint>
#include <string>

class CBailiffSetupFile
{
public:
    static constexpr const char* DefaultPath = "./RegistrarClient.ini";
    static constexpr const char* Section = "Bailiff";
    static constexpr int DefaultPort = 10117;  // castellan's agent port
    // The ports an operator may give: neither a system port nor one of the dynamic range.
    static constexpr int MinPort = 1024;
    static constexpr int MaxPort = 49151;

    static CBailiffSetupFile& GetInstance();

    // Reads the file at path now: a missing file, key or unparsable address gives address 0
    // and port 10117.
    explicit CBailiffSetupFile(const std::string& path = DefaultPath);

    // Address as the suite keeps it (first dotted component in the lowest byte) and port.
    std::uint32_t GetAddress() const { return m_address; }
    int GetPort() const { return m_port; }
    const std::string& GetPath() const { return m_path; }

    static bool IsPortAllowed(long port) { return port >= MinPort && port <= MaxPort; }

    void Set(std::uint32_t address, int port)
    {
        m_address = address;
        m_port = port;
    }
    // Writes both keys into section Bailiff (the file is created when absent; other lines stay;
    // a failed write leaves the old file as it was). False when the file cannot be written.
    [[nodiscard]] bool Write() const;

private:
    std::string m_path;
    std::uint32_t m_address = 0;
    int m_port = DefaultPort;
};
