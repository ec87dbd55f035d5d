// steward_e2e_setup: prepares the two directories of the console's end-to-end run (see
// scripts/steward-e2e): castellan's installation (a management database with the MASTER account
// "boss", the machine 127.0.0.2 and the run infos of the test farm, the server-group file) and
// the console's files (server-group file and bind file). The account's password is generated now
// and written only to the password file (mode 0600).
//
//   steward_e2e_setup --castellan-dir D --console-dir C --password-file F

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <sodium.h>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/TestFarm.h"

namespace
{
constexpr const char* Machine = "127.0.0.2";

int AddressColumn(const char* dotted)
{
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return static_cast<int>(address.s_addr);
}

bool WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string GeneratePassword()
{
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    for (int i = 0; i < 12; ++i)
        password += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    return password;
}

// A fresh management database at dbPath: the machine, the test farm's run infos and the
// MASTER account "boss" with the given password. False, with the line said, when it fails.
bool FillDatabase(const std::filesystem::path& dbPath, const std::string& password)
{
    CCastellanDB database;
    if (!database.Initialize(dbPath.c_str()))
    {
        std::fprintf(stderr, "steward_e2e_setup: cannot create %s\n", dbPath.c_str());
        return false;
    }
    CSQLite& sql = database.GetSQLite();
    bool ok = sql.ExecuteBound("INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)", {AddressColumn(Machine)},
                     {"farm-01"});
    for (const StewardTest::FarmServer& s : StewardTest::Farm())
    {
        const int id = static_cast<int>(s.runID);
        ok = ok && sql.ExecuteBound("INSERT INTO TblRunPath (PathID, RunPath) VALUES (?, ?)", {id}, {s.path}) &&
             sql.ExecuteBound("INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (?, ?)", {id}, {s.option}) &&
             sql.ExecuteBound("INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, ?, ?, ?)",
                    {id, id, id, AddressColumn(Machine)}, {});
    }
    ServerManage::UserInfo boss{};
    std::snprintf(boss.szID, sizeof(boss.szID), "boss");
    std::snprintf(boss.szFullName, sizeof(boss.szFullName), "Big Boss");
    std::memcpy(boss.szPassword, password.data(), password.size());
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    boss.dwIP = loopback.s_addr;
    boss.usAdminLevel = ServerManage::MASTER;
    CToolUserManager users(database);
    ok = ok && users.AddUser(boss);
    sodium_memzero(boss.szPassword, sizeof(boss.szPassword));
    if (!ok)
        std::fprintf(stderr, "steward_e2e_setup: filling %s failed (see the log)\n", dbPath.c_str());
    return ok;
}

// The password file (mode 0600), castellan's server-group file and the console's server-group
// and bind files.
bool WriteSetupFiles(const std::string& castellanDir, const std::string& consoleDir, const std::string& passwordFile,
                     const std::string& password)
{
    const std::string ini = StewardTest::GuiFarmIni();
    std::vector<StewardTest::Binding> bindings;
    for (const StewardTest::FarmServer& s : StewardTest::Farm())
        bindings.push_back({s.runID, s.serverID});
    StewardTest::WriteBindFile(std::filesystem::path(consoleDir) / "ZirSetupBindServerID.ini", bindings);
    const mode_t old = ::umask(077);
    const bool written = WriteText(passwordFile, password + "\n");
    ::umask(old);
    return written && WriteText(std::filesystem::path(castellanDir) / "ZirSetupServerGroup.ini", ini) &&
           WriteText(std::filesystem::path(consoleDir) / "ZirSetupServerGroup.ini", ini);
}
} // namespace

int main(int argc, char** argv)
{
    std::string castellanDir, consoleDir, passwordFile;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--castellan-dir") == 0)
            castellanDir = argv[i + 1];
        else if (std::strcmp(argv[i], "--console-dir") == 0)
            consoleDir = argv[i + 1];
        else if (std::strcmp(argv[i], "--password-file") == 0)
            passwordFile = argv[i + 1];
    }
    if (castellanDir.empty() || consoleDir.empty() || passwordFile.empty())
    {
        std::fprintf(stderr, "usage: steward_e2e_setup --castellan-dir D --console-dir C --password-file F\n");
        return 2;
    }
    if (sodium_init() < 0)
    {
        std::fprintf(stderr, "steward_e2e_setup: the password library did not start\n");
        return 1;
    }
    std::filesystem::create_directories(castellanDir);
    std::filesystem::create_directories(consoleDir);
    const std::filesystem::path dbPath = std::filesystem::path(castellanDir) / "CastellanDB.dat";
    std::filesystem::remove(dbPath);

    const std::string password = GeneratePassword();
    if (!FillDatabase(dbPath, password))
        return 1;
    if (!WriteSetupFiles(castellanDir, consoleDir, passwordFile, password))
    {
        std::fprintf(stderr, "steward_e2e_setup: cannot write the set-up files\n");
        return 1;
    }
    std::printf("steward_e2e_setup: castellan in %s, console files in %s, %zu servers on %s\n", castellanDir.c_str(),
                consoleDir.c_str(), StewardTest::Farm().size(), Machine);
    return 0;
}
