// build/bin/castellan_demo_setup: prepares a directory in which castellan can run.
//
//   castellan_demo_setup [--dir D]
//       A demo installation: a management database with a MASTER, a GENERAL and a MONITORING
//       account (allowed from 127.0.0.1, passwords generated now and printed once), three
//       machines on loopback addresses with run paths, options and run infos, and a server-group
//       file with named groups, types, zones and channels. A directory that holds a database
//       already is kept as it is (its passwords are not shown again).
//   castellan_demo_setup --dir D --bench-machines N --bench-accounts M --password-file F
//       The fan-out load's installation: N machines at 127.0.0.2 upwards (no run infos) and M
//       MONITORING accounts fan00, fan01, ... sharing one generated password, which is written
//       to F (mode 0600) instead of being printed. Replaces any database in D.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <arpa/inet.h>
#include <sodium.h>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"

namespace
{
struct Options
{
    std::string dir = ".";
    unsigned benchMachines = 0;
    unsigned benchAccounts = 0;
    std::string passwordFile;
};

std::string GeneratePassword()
{
    // 12 characters from an alphabet without look-alikes; fits the 15-character field.
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    for (int i = 0; i < 12; ++i)
        password += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    return password;
}

std::string MachineAddress(unsigned index)
{
    unsigned host = index + 2;
    char text[32];
    std::snprintf(text, sizeof(text), "127.%u.%u.%u", (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    return text;
}

// The stored form of a machine address: the signed value of the network-order address.
int AddressColumn(const std::string& dotted)
{
    in_addr addr{};
    ::inet_pton(AF_INET, dotted.c_str(), &addr);
    return static_cast<int>(addr.s_addr);
}

bool Insert(CSQLite& db, const char* statement, const std::vector<int>& numbers, const std::vector<const char*>& texts)
{
    CSQLite::Dataset ds(db, statement);
    if (!ds.Compile())
        return false;
    int index = 1;
    for (int n : numbers)
        if (!ds.BindInt(index++, n))
            return false;
    for (const char* t : texts)
        if (!ds.BindText(index++, t))
            return false;
    return ds.Execute();
}

bool AddMachine(CSQLite& db, const std::string& address, const char* name)
{
    return Insert(db, "INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)", {AddressColumn(address)}, {name});
}

bool AddAccount(CToolUserManager& users, const char* id, const char* name, const std::string& password,
                std::uint16_t level)
{
    ServerManage::UserInfo u{};
    std::snprintf(u.szID, sizeof(u.szID), "%s", id);
    std::snprintf(u.szFullName, sizeof(u.szFullName), "%s", name);
    std::memcpy(u.szPassword, password.data(), std::min(password.size(), sizeof(u.szPassword)));
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    u.dwIP = loopback.s_addr;
    u.usAdminLevel = level;
    const bool added = users.AddUser(u);
    sodium_memzero(u.szPassword, sizeof(u.szPassword));
    return added;
}

const char* const ServerGroupFile =
    "; Server groups, types, zones and channels of the demo farm, and the user-count reports.\r\n"
    "[SERVER_GROUP]\r\nSERVER_GROUP_NUM=3\r\n"
    "SERVER_GROUP_KEY0=1\r\nSERVER_GROUP_STRING0=Alpha\r\n"
    "SERVER_GROUP_KEY1=2\r\nSERVER_GROUP_STRING1=Beta\r\n"
    "SERVER_GROUP_KEY2=3\r\nSERVER_GROUP_STRING2=Gamma\r\n"
    "[SERVER_TYPE]\r\nSERVER_TYPE_NUM=6\r\n"
    "SERVER_TYPE_KEY0=0\r\nSERVER_TYPE_STRING0=Login Server\r\n"
    "SERVER_TYPE_KEY1=1\r\nSERVER_TYPE_STRING1=Auth Server\r\n"
    "SERVER_TYPE_KEY2=2\r\nSERVER_TYPE_STRING2=Game Server\r\n"
    "SERVER_TYPE_KEY3=3\r\nSERVER_TYPE_STRING3=DB Agent Server\r\n"
    "SERVER_TYPE_KEY4=4\r\nSERVER_TYPE_STRING4=UID Server\r\n"
    "SERVER_TYPE_KEY5=7\r\nSERVER_TYPE_STRING5=Chat Server\r\n"
    "[GAMESERVER]\r\nGAME_ZONE_NUM=2\r\n"
    "GAME_ZONE_KEY0=1\r\nGAME_ZONE_STRING0=Zone 1\r\n"
    "GAME_ZONE_KEY1=2\r\nGAME_ZONE_STRING1=Zone 2\r\n"
    "[GENERAL]\r\nGAME_CHANNEL_NUM=2\r\n"
    "GAME_CHANNEL_KEY0=1\r\nGAME_CHANNEL_STRING0=Channel 1\r\n"
    "GAME_CHANNEL_KEY1=2\r\nGAME_CHANNEL_STRING1=Channel 2\r\n"
    "[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=0\r\nSEND_GAME_ID=ZIR\r\n"
    "PELORIN_SERVER_IP=127.0.0.1\r\nPELORIN_SERVER_PORT=8080\r\n"
    "MAX_GROUP_NAME=3\r\nGROUP_KEY0=1\r\nGROUP_NAME0=Alpha\r\nGROUP_KEY1=2\r\nGROUP_NAME1=Beta\r\n"
    "GROUP_KEY2=3\r\nGROUP_NAME2=Gamma\r\n"
    "[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\nSTAT_SERVER_IP=127.0.0.1\r\nNATION_INDEX=0\r\n";

int MakeDemo(const Options& o)
{
    const std::filesystem::path db = std::filesystem::path(o.dir) / "CastellanDB.dat";
    if (std::filesystem::exists(db))
    {
        std::printf("Reusing the demo installation in %s (its data is kept; the passwords were shown when it was "
                    "made and are not shown again).\n",
                    std::filesystem::weakly_canonical(std::filesystem::absolute(o.dir)).c_str());
        return 0;
    }
    CCastellanDB database;
    if (!database.Initialize(db.c_str()))
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot create %s\n", db.c_str());
        return 1;
    }
    CSQLite& sql = database.GetSQLite();
    CToolUserManager users(database);

    struct Machine
    {
        const char* address;
        const char* name;
    };
    const Machine machines[] = {{"127.0.0.2", "Machine-A"}, {"127.0.0.3", "Machine-B"}, {"127.0.0.4", "Machine-C"}};
    const char* const paths[] = {"/opt/zir/bin/ZIRLOGINSERVER", "/opt/zir/bin/ZIRAUTHSERVER",
                                 "/opt/zir/bin/ZIRGAMESERVER", "/opt/zir/bin/ZIRDBAGENTSERVER",
                                 "/opt/zir/bin/ZIRUIDSERVER", "/opt/zir/bin/ZIRCHATSERVER"};
    const char* const options[] = {"-group 1", "-group 1 -zone 1 -channel 1", "-group 1 -zone 1 -channel 2",
                                   "-group 1 -zone 2 -channel 1"};
    bool ok = true;
    for (const Machine& m : machines)
        ok = ok && AddMachine(sql, m.address, m.name);
    for (int i = 0; i < 6; ++i)
        ok = ok && Insert(sql, "INSERT INTO TblRunPath (PathID, RunPath) VALUES (?, ?)", {i + 1}, {paths[i]});
    for (int i = 0; i < 4; ++i)
        ok = ok && Insert(sql, "INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (?, ?)", {i + 1}, {options[i]});
    // RunID, PathID, OptionID, machine: login/auth/UID on A, three game servers on B, DB agent
    // and chat on C.
    struct Run
    {
        int runId, pathId, optionId, machine;
    };
    const Run runs[] = {{1, 1, 1, 0}, {2, 2, 1, 0}, {3, 5, 1, 0}, {4, 3, 2, 1},
                        {5, 3, 3, 1}, {6, 3, 4, 1}, {7, 4, 1, 2}, {8, 6, 1, 2}};
    for (const Run& r : runs)
        ok = ok && Insert(sql, "INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, ?, ?, ?)",
                          {r.runId, r.pathId, r.optionId, AddressColumn(machines[r.machine].address)}, {});

    const std::string master = GeneratePassword();
    const std::string general = GeneratePassword();
    const std::string monitor = GeneratePassword();
    ok = ok && AddAccount(users, "master", "Demo Master", master, ServerManage::MASTER) &&
         AddAccount(users, "general", "Demo General", general, ServerManage::GENERAL) &&
         AddAccount(users, "monitor", "Demo Monitor", monitor, ServerManage::MONITORING);
    if (!ok)
    {
        std::fprintf(stderr, "castellan_demo_setup: filling %s failed (see the log)\n", db.c_str());
        return 1;
    }
    std::ofstream ini(std::filesystem::path(o.dir) / "ZirSetupServerGroup.ini", std::ios::binary);
    ini << ServerGroupFile;
    if (!ini)
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot write ZirSetupServerGroup.ini\n");
        return 1;
    }

    std::printf("Demo installation made in %s\n", std::filesystem::weakly_canonical(std::filesystem::absolute(o.dir)).c_str());
    std::printf("  machines: 127.0.0.2 Machine-A, 127.0.0.3 Machine-B, 127.0.0.4 Machine-C; 8 run infos\n");
    std::printf("  operator accounts (log in from 127.0.0.1; the passwords are shown only now):\n");
    std::printf("    master  (MASTER)     %s\n", master.c_str());
    std::printf("    general (GENERAL)    %s\n", general.c_str());
    std::printf("    monitor (MONITORING) %s\n", monitor.c_str());
    return 0;
}

int MakeBench(const Options& o)
{
    const std::filesystem::path db = std::filesystem::path(o.dir) / "CastellanDB.dat";
    std::error_code ec;
    std::filesystem::remove(db, ec);
    CCastellanDB database;
    if (!database.Initialize(db.c_str()))
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot create %s\n", db.c_str());
        return 1;
    }
    CSQLite& sql = database.GetSQLite();
    bool ok = sql.ExecuteQuery("BEGIN");
    for (unsigned i = 0; ok && i < o.benchMachines; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "Load-%u", i);
        ok = AddMachine(sql, MachineAddress(i), name);
    }
    ok = ok && sql.ExecuteQuery("COMMIT");
    const std::string password = GeneratePassword();
    CToolUserManager users(database);
    for (unsigned i = 0; ok && i < o.benchAccounts; ++i)
    {
        char id[16];
        std::snprintf(id, sizeof(id), "fan%02u", i);
        ok = AddAccount(users, id, "Fan-out load", password, ServerManage::MONITORING);
    }
    if (!ok)
    {
        std::fprintf(stderr, "castellan_demo_setup: filling %s failed\n", db.c_str());
        return 1;
    }
    std::ofstream ini(std::filesystem::path(o.dir) / "ZirSetupServerGroup.ini", std::ios::binary);
    ini << "[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\n";
    ::umask(077);
    std::ofstream secret(o.passwordFile, std::ios::trunc);
    secret << password << "\n";
    if (!secret)
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot write %s\n", o.passwordFile.c_str());
        return 1;
    }
    ::chmod(o.passwordFile.c_str(), 0600);
    std::printf("Load installation made in %s: %u machines, %u accounts\n", o.dir.c_str(), o.benchMachines,
                o.benchAccounts);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--dir" && v)
            o.dir = argv[++i];
        else if (a == "--bench-machines" && v)
            o.benchMachines = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--bench-accounts" && v)
            o.benchAccounts = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--password-file" && v)
            o.passwordFile = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: castellan_demo_setup [--dir D] [--bench-machines N --bench-accounts M "
                                 "--password-file F]\n");
            return 2;
        }
    }
    if (sodium_init() < 0)
    {
        std::fprintf(stderr, "castellan_demo_setup: no random source\n");
        return 1;
    }
    std::filesystem::create_directories(o.dir);
    if (o.benchMachines || o.benchAccounts)
    {
        if (o.passwordFile.empty() || o.benchMachines > 60000 || o.benchAccounts > 100)
        {
            std::fprintf(stderr, "castellan_demo_setup: the load installation needs --password-file, at most "
                                 "60000 machines and 100 accounts\n");
            return 2;
        }
        return MakeBench(o);
    }
    return MakeDemo(o);
}
