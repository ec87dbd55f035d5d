// Arbitrary bytes as each configuration file an operator or another tool may leave: the
// server-group file (its four name tables and the statistics settings), the binary bind file
// (load, save, load again: the same table) and the console's connection file.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "ManageLibrary/Setup/StatisticsSettings.h"
#include "ManageLibrary/Setup/StewardConnection.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string g_dir;

std::string Write(const char* name, const std::uint8_t* data, std::size_t size)
{
    const std::string path = g_dir + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // On a memory file system: the bind file is synced each time it is saved.
    char dir[] = "/dev/shm/zir-setup-fuzz-XXXXXX";
    if (!::mkdtemp(dir))
        std::abort();
    g_dir = dir;
    return 0;
}

namespace
{
void ServerGroupFile(const std::uint8_t* data, std::size_t size)
{
    const std::string groups = Write("ZirSetupServerGroup.ini", data, size);
    CServerGroupTable table(groups.c_str());
    for (int t = 0; t < CServerGroupTable::TABLE_COUNT; ++t)
        for (const auto& [key, name] : table.GetTable(t))
            Check(table.GetName(t, key) != nullptr && name.size() <= CServerGroupTable::MaxNameLength);
    CStatisticsSettings settings;
    (void)LoadSettings(settings, groups.c_str());
    (void)ReadStatServerIP(groups.c_str());
    (void)ReadStatServerReportSwitches(groups.c_str());
    (void)ReadPortalReportSwitches(groups.c_str());
}

void ConnectionFile(const std::uint8_t* data, std::size_t size)
{
    const std::string connection = Write("ZirSetupSteward.ini", data, size);
    const CStewardConnection where = ReadStewardConnection(connection.c_str());
    Check(where.m_castellanIP.size() <= CStewardConnection::MaxAddressLength);
}

void BindFile(const std::uint8_t* data, std::size_t size)
{
    const std::string bind = Write("ZirSetupBindServerID.ini", data, size);
    CBindServerID first(bind.c_str());
    if (!first.Save())
        return;
    CBindServerID second(bind.c_str());
    for (const auto& [runID, serverID] : first.GetBindings())
    {
        std::uint32_t again = 0;
        Check(second.GetServerID(runID, again) && again == serverID);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the file; the rest is its content.
    if (size < 1)
        return 0;
    switch (data[0] % 3)
    {
    case 0:
        ServerGroupFile(data + 1, size - 1);
        break;
    case 1:
        ConnectionFile(data + 1, size - 1);
        break;
    default:
        BindFile(data + 1, size - 1);
        break;
    }
    return 0;
}
