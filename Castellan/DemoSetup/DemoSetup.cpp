// build/bin/castellan_demo_setup: prepares a directory in which castellan can run.
//
//   castellan_demo_setup [--dir D] [--bin B] [--console-port N] [--agent-port N]
//       A demo installation: a management database with a MASTER, a GENERAL and a MONITORING
//       account (allowed from 127.0.0.1, passwords generated now and printed once); the demo
//       farm: three machines on loopback addresses whose eight run infos start the demo game
//       servers of B (default: the directory of this program) from directories of their own under
//       D/farm/, the bind file that binds them to ServerIDs, each machine's agent setup file
//       (D/agents/<address>/RegistrarClient.ini), the console's connection file and a
//       server-group file with named groups, types, zones and channels. The farm is made afresh
//       on every run; the accounts of an existing database are kept (their passwords are not
//       shown again).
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

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "ZirVersion.h"

namespace
{
struct Options
{
    std::string dir = ".";
    unsigned benchMachines = 0;
    unsigned benchAccounts = 0;
    std::string passwordFile;
    std::string bin;                  // where the demo server programs are (default: beside this one)
    unsigned short consolePort = 10118;
    unsigned short agentPort = 10117;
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

bool AddMachine(CSQLite& db, const std::string& address, const char* name)
{
    return db.ExecuteBound("INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)", {AddressColumn(address)}, {name});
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
    "GAME_CHANNEL_KEY0=0\r\nGAME_CHANNEL_STRING0=Channel 1\r\n"
    "GAME_CHANNEL_KEY1=1\r\nGAME_CHANNEL_STRING1=Channel 2\r\n"
    "[PELORIN_SEND_USER_INFO]\r\nSEND_PELORIN_INFO=0\r\nSEND_GAME_ID=ZIR\r\n"
    "PELORIN_SERVER_IP=127.0.0.1\r\nPELORIN_SERVER_PORT=8080\r\n"
    "MAX_GROUP_NAME=3\r\nGROUP_KEY0=1\r\nGROUP_NAME0=Alpha\r\nGROUP_KEY1=2\r\nGROUP_NAME1=Beta\r\n"
    "GROUP_KEY2=3\r\nGROUP_NAME2=Gamma\r\n"
    "[STATSERVER_SEND_USER_INFO]\r\nSEND_STAT_SERVER=0\r\nNATION_INDEX=0\r\n"; // the demo runs no StatServer

// One run info of the demo farm: which machine, which server program, with which options, and
// the ServerID the binding tool would give it.
struct DemoRun
{
    int runId;
    int machine;
    const char* program;
    const char* directory;
    const char* option;
    std::uint32_t serverID;
};

constexpr std::uint32_t DemoServerID(unsigned type, unsigned group, unsigned channel, unsigned zone)
{
    return type | group << 8 | channel << 16 | zone << 24;
}

struct DemoMachine
{
    const char* address;
    const char* name;
};

const DemoMachine DemoMachines[] = {{"127.0.0.2", "Machine-A"}, {"127.0.0.3", "Machine-B"}, {"127.0.0.4", "Machine-C"}};

// Login, authentication and UID servers on A, three game servers on B, the DBAgent and the chat
// server on C. The login server waits for the operator's "User Connect Permission".
const DemoRun DemoRuns[] = {
    {1, 0, "ZIRLOGINSERVER", "login", "-C 0 -manual", DemoServerID(0, 0, 0, 0)},
    {2, 0, "ZIRAUTHSERVER", "auth", "-G 1 -C 0", DemoServerID(1, 1, 0, 0)},
    {3, 0, "ZIRUIDSERVER", "uid", "", DemoServerID(4, 0, 0, 0)},
    {4, 1, "ZIRGAMESERVER", "game-z1-c1", "-G 1 -C 0 -Z 1", DemoServerID(2, 1, 0, 1)},
    {5, 1, "ZIRGAMESERVER", "game-z1-c2", "-G 1 -C 1 -Z 1", DemoServerID(2, 1, 1, 1)},
    {6, 1, "ZIRGAMESERVER", "game-z2-c1", "-G 1 -C 0 -Z 2", DemoServerID(2, 1, 0, 2)},
    {7, 2, "ZIRDBAGENTSERVER", "dbagent", "-G 1 -C 0", DemoServerID(3, 1, 0, 0)},
    {8, 2, "ZIRCHATSERVER", "chat", "-G 1 -C 0", DemoServerID(7, 1, 0, 0)},
};

bool WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The farm's part of the installation, made afresh on every run (the accounts stay): machines,
// run paths to the demo servers of this build, options and run infos in the database; the
// servers' directories; the bind file; each machine's agent setup file; the console's
// connection file; the server-group file.
bool MakeFarm(const Options& o, CSQLite& sql)
{
    const std::filesystem::path root = std::filesystem::absolute(o.dir);
    bool ok = sql.ExecuteQuery("BEGIN") && sql.ExecuteQuery("DELETE FROM TblRunInfo") &&
              sql.ExecuteQuery("DELETE FROM TblRunPath") && sql.ExecuteQuery("DELETE FROM TblRunOptions") &&
              sql.ExecuteQuery("DELETE FROM TblServerInfo");
    for (const DemoMachine& m : DemoMachines)
        ok = ok && AddMachine(sql, m.address, m.name);
    for (const DemoRun& r : DemoRuns)
    {
        const std::filesystem::path dir = root / "farm" / DemoMachines[r.machine].address / r.directory;
        // The link carries an extension: a server writes its logs into a directory named after its
        // program in its working directory, which the agent makes the program's own directory.
        const std::filesystem::path program = dir / (std::string(r.program) + ".bin");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Links of an earlier set-up go (the servers' logs beside them stay).
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.is_symlink())
                std::filesystem::remove(entry.path(), ec);
        std::filesystem::create_symlink(std::filesystem::path(o.bin) / r.program, program, ec);
        if (ec)
        {
            std::fprintf(stderr, "castellan_demo_setup: cannot link %s: %s\n", program.c_str(), ec.message().c_str());
            return false;
        }
        ok = ok && sql.ExecuteBound("INSERT INTO TblRunPath (PathID, RunPath) VALUES (?, ?)", {r.runId}, {program.c_str()}) &&
             sql.ExecuteBound("INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (?, ?)", {r.runId}, {r.option}) &&
             sql.ExecuteBound("INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, ?, ?, ?)",
                    {r.runId, r.runId, r.runId, AddressColumn(DemoMachines[r.machine].address)}, {});
    }
    ok = ok && sql.ExecuteQuery("COMMIT");
    if (!ok)
    {
        (void)sql.ExecuteQuery("ROLLBACK");
        std::fprintf(stderr, "castellan_demo_setup: the farm's run infos cannot be written (see the log)\n");
        return false;
    }

    const std::filesystem::path bindPath = root / "ZirSetupBindServerID.ini";
    std::error_code ec;
    std::filesystem::remove(bindPath, ec);
    CBindServerID bind(bindPath.c_str());
    for (const DemoRun& r : DemoRuns)
        ok = ok && bind.Bind(static_cast<std::uint32_t>(r.runId), r.serverID);
    if (!ok || !bind.Save())
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot write %s\n", bindPath.c_str());
        return false;
    }
    for (const DemoMachine& m : DemoMachines)
    {
        const std::filesystem::path agentDir = root / "agents" / m.address;
        std::filesystem::create_directories(agentDir, ec);
        ok = ok && WriteText(agentDir / "RegistrarClient.ini",
                             "[Bailiff]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" + std::to_string(o.agentPort) +
                                 "\r\nBindAddress=" + m.address + "\r\n");
    }
    ok = ok && WriteText(root / "ZirSetupSteward.ini",
                         "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" + std::to_string(o.consolePort) + "\r\n");
    ok = ok && WriteText(root / "ZirSetupServerGroup.ini", ServerGroupFile);
    if (!ok)
        std::fprintf(stderr, "castellan_demo_setup: cannot write the setup files in %s\n", root.c_str());
    return ok;
}

int MakeDemo(const Options& o)
{
    const std::filesystem::path db = std::filesystem::path(o.dir) / "CastellanDB.dat";
    const bool reuse = std::filesystem::exists(db);
    CCastellanDB database;
    if (!database.Initialize(db.c_str()))
    {
        std::fprintf(stderr, "castellan_demo_setup: cannot open %s\n", db.c_str());
        return 1;
    }
    // The database holds the operators' password hashes: for this user only.
    ::chmod(db.c_str(), 0600);
    CSQLite& sql = database.GetSQLite();
    if (!MakeFarm(o, sql))
        return 1;
    const std::string where = std::filesystem::weakly_canonical(std::filesystem::absolute(o.dir)).string();
    if (reuse)
    {
        std::printf("Reusing the demo installation in %s (the accounts are kept; their passwords were shown when it "
                    "was made). The farm's run infos point at %s.\n",
                    where.c_str(), o.bin.c_str());
        return 0;
    }
    CToolUserManager users(database);
    const std::string master = GeneratePassword();
    const std::string general = GeneratePassword();
    const std::string monitor = GeneratePassword();
    if (!AddAccount(users, "master", "Demo Master", master, ServerManage::MASTER) ||
        !AddAccount(users, "general", "Demo General", general, ServerManage::GENERAL) ||
        !AddAccount(users, "monitor", "Demo Monitor", monitor, ServerManage::MONITORING))
    {
        std::fprintf(stderr, "castellan_demo_setup: the accounts cannot be written to %s (see the log)\n", db.c_str());
        return 1;
    }
    std::printf("Demo installation made in %s\n", where.c_str());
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

constexpr const char* UsageText =
    "usage: castellan_demo_setup [--dir D] [--bin D] [--console-port N] [--agent-port N]\n"
    "       castellan_demo_setup --dir D --bench-machines N --bench-accounts M --password-file F\n"
    "Prepares D (default: the current directory) for castellan: a demo farm with three operator\n"
    "accounts whose passwords are printed once, or with --bench-* the fan-out load's installation.\n"
    "  -h, --help   this text\n"
    "  --version    the program's version\n";

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h")
        {
            std::fputs(UsageText, stdout);
            ExitBeforeStart(0);
        }
        if (a == "--version")
        {
            std::printf("castellan_demo_setup %s\n", ZIR_VERSION_STRING);
            ExitBeforeStart(0);
        }
        if (a == "--dir" && v)
            o.dir = argv[++i];
        else if (a == "--bench-machines" && v)
            o.benchMachines = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--bench-accounts" && v)
            o.benchAccounts = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--password-file" && v)
            o.passwordFile = argv[++i];
        else if (a == "--bin" && v)
            o.bin = argv[++i];
        else if ((a == "--console-port" || a == "--agent-port") && v)
        {
            const int port = std::atoi(argv[++i]);
            if (port <= 0 || port > 65535)
            {
                std::fprintf(stderr, "castellan_demo_setup: %s needs a port from 1 to 65535\n", a.c_str());
                ExitBeforeStart(2);
            }
            (a == "--console-port" ? o.consolePort : o.agentPort) = static_cast<unsigned short>(port);
        }
        else
        {
            std::fprintf(stderr, "castellan_demo_setup: unknown or incomplete option '%s'; see castellan_demo_setup --help\n",
                         a.c_str());
            ExitBeforeStart(2);
        }
    }
    if (sodium_init() < 0)
    {
        std::fprintf(stderr, "castellan_demo_setup: no random source\n");
        return 1;
    }
    std::filesystem::create_directories(o.dir);
    if (o.bin.empty())
        o.bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    if (o.benchMachines || o.benchAccounts)
    {
        if (o.passwordFile.empty() || o.benchMachines > 60000 || o.benchAccounts > 1000)
        {
            std::fprintf(stderr, "castellan_demo_setup: the load installation needs --password-file, at most "
                                 "60000 machines and 1000 accounts\n");
            return 2;
        }
        return MakeBench(o);
    }
    return MakeDemo(o);
}
