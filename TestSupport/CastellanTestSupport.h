#pragma once
// End-to-end test support: a castellan installation in a temporary directory (a real management
// database seeded with the store's own code, a server-group file) and the real build/bin/castellan
// started in it on ports the system chooses (read from its ports line) with its own runtime
// directory, driven through its terminal console and stopped in order (or killed) at the end. Header-only; used by the
// Castellan_test binary. One test thread drives it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/ServerProcess.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WirePeer.h"

namespace CastellanTest
{
using namespace ServerManage;

inline std::string CastellanBinary()
{
    return std::string(ZIR_BINARY_DIR) + "/bin/castellan";
}

// The stored form of an address column: signed value of the network-order address.
inline int AddressColumn(const std::string& dotted)
{
    return static_cast<int>(ZirTest::AddressValue(dotted.c_str()));
}

class CInstallation
{
public:
    CInstallation()
    {
        m_db = std::make_unique<CCastellanDB>();
        EXPECT_TRUE(m_db->Initialize(DbPath().c_str()));
        m_users = std::make_unique<CToolUserManager>(*m_db);
    }
    CInstallation(const CInstallation&) = delete;
    CInstallation& operator=(const CInstallation&) = delete;

    ~CInstallation() { StopServer(); }

    const std::filesystem::path& Dir() const { return m_dir.Path(); }
    std::string DbPath() const { return m_dir.File("CastellanDB.dat"); }
    std::string IniPath() const { return m_dir.File("ZirSetupServerGroup.ini"); }

    // ---- seeding (before or while castellan runs; SQLite arbitrates) -------------------------
    void AddAccount(const char* id, const char* password, std::uint16_t level, const char* ip = "127.0.0.1",
                    const char* name = nullptr)
    {
        UserInfo u = ZirTest::MakeUserInfo(id, password, name ? name : id, ZirTest::AddressValue(ip), level);
        ASSERT_TRUE(m_users->AddUser(u)) << id;
    }
    // Accounts written the way another tool would: clear-text password, one transaction.
    void AddPlainAccounts(const std::string& prefix, int count, std::uint16_t level)
    {
        CSQLite& db = m_db->GetSQLite();
        ASSERT_TRUE(db.ExecuteQuery("BEGIN"));
        for (int i = 0; i < count; ++i)
        {
            CSQLite::Dataset ds(db, "INSERT INTO TblStewardUser (ID, PASS, NAME, IP, LEVEL) VALUES (?, ?, ?, ?, ?)");
            const std::string id = prefix + std::to_string(i);
            ASSERT_TRUE(ds.Compile());
            ASSERT_TRUE(ds.BindText(1, id.c_str()) && ds.BindText(2, "plain") && ds.BindText(3, "Listed") &&
                        ds.BindText(4, "127.0.0.1") && ds.BindInt(5, level));
            ASSERT_TRUE(ds.Execute());
        }
        ASSERT_TRUE(db.ExecuteQuery("COMMIT"));
    }
    void AddMachine(const std::string& dotted, const char* name = "Machine")
    {
        Exec("INSERT INTO TblServerInfo (IP, ServerName) VALUES (?, ?)", {AddressColumn(dotted)}, {name});
    }
    // A run info with its own path and option rows.
    void AddRunInfo(int runId, const std::string& dotted, const char* path = "/opt/zir/bin/ZIRGAMESERVER",
                    const char* option = "-zone 1")
    {
        Exec("INSERT INTO TblRunPath (PathID, RunPath) VALUES (?, ?)", {runId}, {path});
        Exec("INSERT INTO TblRunOptions (OptionID, RunOption) VALUES (?, ?)", {runId}, {option});
        Exec("INSERT INTO TblRunInfo (RunID, PathID, OptionID, ServerIP) VALUES (?, ?, ?, ?)",
             {runId, runId, runId, AddressColumn(dotted)}, {});
    }
    void WriteIni(const std::string& text) { ZirTest::WriteFile(IniPath(), text); }
    CToolUserManager& Users() { return *m_users; }

    // ---- the server ------------------------------------------------------------------------
    // Starts castellan on ports the system chooses and waits until it printed them and its console
    // answers (start-up done, listeners open). False when it did not come up (it may have ended:
    // see Process()).
    bool StartServer(const std::vector<std::string>& extraArgs = {}, bool waitReady = true)
    {
        if (StartServerOnPorts(0, 0, extraArgs, waitReady))
            return true;
        if (waitReady)
            ADD_FAILURE() << "castellan did not start:\n" << m_process.Output() << "\n" << Logs();
        return false;
    }
    // Ports 0 are chosen by the system and read from castellan's ports line (when waitReady).
    bool StartServerOnPorts(unsigned short consolePort, unsigned short agentPort,
                            const std::vector<std::string>& extraArgs = {}, bool waitReady = true)
    {
        m_consolePort = consolePort;
        m_agentPort = agentPort;
        std::vector<std::string> args = {"--console-port", std::to_string(consolePort), "--agent-port",
                                         std::to_string(agentPort), "--stat-port", std::to_string(StatPort())};
        if (m_headless)
            args.insert(args.begin(), "--headless");
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::filesystem::create_directories(RuntimeDir());
        std::vector<std::string> env = m_environment;
        env.push_back("ZIR_RUNTIME_DIR=" + RuntimeDir().string());
        if (!m_process.Start(CastellanBinary(), args, Dir(), env))
            return false;
        return !waitReady || (ReadPorts() && WaitReady());
    }
    // Waits for the ports line and takes the ports from it.
    bool ReadPorts(int timeoutMs = 15000)
    {
        const std::string prefix = "castellan ports: console=";
        std::size_t end = 0;
        if (!m_process.WaitForOutput(prefix, timeoutMs, 0, &end) || !m_process.WaitForOutput("\n", 2000, end))
            return false;
        unsigned console = 0;
        unsigned agent = 0;
        if (std::sscanf(m_process.Output().c_str() + end - prefix.size(), "castellan ports: console=%u agent=%u",
                        &console, &agent) != 2)
            return false;
        m_consolePort = static_cast<unsigned short>(console);
        m_agentPort = static_cast<unsigned short>(agent);
        return true;
    }
    // "status" is answered on the main thread once the message loop runs, i.e. after start-up.
    bool WaitReady(int timeoutMs = 15000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::size_t from = m_process.Output().size();
            if (!m_process.WriteLine("status"))
                return false;
            if (m_process.WaitForOutput("Total Player Num", 500, from))
                return true;
            if (!m_process.IsRunning())
                return false;
        }
        return false;
    }
    // Ends castellan the way an operator does ("exit"); kills it if it hangs.
    bool StopServer(int timeoutMs = 15000)
    {
        if (!m_process.IsRunning())
            return true;
        (void)m_process.WriteLine("exit");
        if (m_process.WaitExit(timeoutMs))
            return true;
        m_process.Stop(SIGKILL, 5000);
        return false;
    }
    ZirTest::CServerProcess& Process() { return m_process; }
    // Without --headless castellan picks its front end from the environment, which these entries
    // change ("NAME=value", or a bare "NAME" to remove it). Before StartServer.
    void SetFrontEndChoice(bool headless, std::vector<std::string> environment = {})
    {
        m_headless = headless;
        m_environment = std::move(environment);
    }
    std::filesystem::path RuntimeDir() const { return m_runtimeDir.empty() ? Dir() / "rt" : m_runtimeDir; }
    // Another installation's runtime directory: the two then share the single-instance lock.
    void SetRuntimeDir(const std::filesystem::path& dir) { m_runtimeDir = dir; }
    unsigned short ConsolePort() const { return m_consolePort; }
    unsigned short AgentPort() const { return m_agentPort; }
    // The StatServer port castellan connects to: by default one held without a listener, so its
    // connects are refused and no other program can take the port meanwhile.
    unsigned short StatPort() const { return m_statPort != 0 ? m_statPort : m_refusedStatPort.Port(); }
    void SetStatPort(unsigned short port) { m_statPort = port; }

    // Types a console command and returns the output that followed within waitMs (or up to the
    // first occurrence of `until`).
    std::string Command(const std::string& line, const std::string& until = std::string(), int waitMs = 3000)
    {
        const std::size_t from = m_process.Output().size();
        if (!m_process.WriteLine(line))
            return std::string();
        if (!until.empty())
            m_process.WaitForOutput(until, waitMs, from);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return m_process.Output().substr(from);
    }

    // Repeats "status" until its output holds text (what the process thread does shows up at its
    // next pulse); true when it did within timeoutMs.
    bool WaitStatus(const std::string& text, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do
        {
            if (Command("status", text, 300).find(text) != std::string::npos)
                return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // castellan's logs (its DefaultLog and SessionLog files), after letting it write them out.
    std::string Logs()
    {
        if (m_process.IsRunning())
        {
            const std::size_t from = m_process.Output().size();
            (void)m_process.WriteLine("flush");
            m_process.WaitForOutput("flush", 2000, from);
            std::this_thread::sleep_for(std::chrono::milliseconds(450)); // the command runs at the next pulse
        }
        return ZirTest::ReadLogs(Dir() / "castellan");
    }
    // Waits until the logs contain text (flushing as needed).
    bool WaitForLog(const std::string& text, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do
        {
            if (Logs().find(text) != std::string::npos)
                return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A console connected from 127.0.0.1 and logged in (asserts the login's success).
    std::unique_ptr<ZirTest::CFakeConsole> LoggedInConsole(const char* id, const char* password,
                                                          const char* from = "127.0.0.1")
    {
        auto console = std::make_unique<ZirTest::CFakeConsole>();
        EXPECT_TRUE(console->Connect(m_consolePort, from));
        EXPECT_EQ(console->Login(id, password), 0) << id;
        // The run-info transfer and the broadcasts of this login.
        console->Drain(300);
        return console;
    }
    // An agent connected from a machine address.
    std::unique_ptr<ZirTest::CFakeAgent> ConnectedAgent(const std::string& machine)
    {
        auto agent = std::make_unique<ZirTest::CFakeAgent>();
        EXPECT_TRUE(agent->Connect(m_agentPort, machine.c_str()));
        return agent;
    }

private:
    void Exec(const char* statement, const std::vector<int>& numbers, const std::vector<std::string>& texts)
    {
        ASSERT_TRUE(m_db->GetSQLite().ExecuteBound(statement, numbers, texts)) << statement;
    }

    ZirTest::TempDir m_dir;
    std::unique_ptr<CCastellanDB> m_db;
    std::unique_ptr<CToolUserManager> m_users;
    ZirTest::CServerProcess m_process;
    unsigned short m_consolePort = 0;
    unsigned short m_agentPort = 0;
    unsigned short m_statPort = 0;
    ZirTest::CReservedPort m_refusedStatPort;
    bool m_headless = true;
    std::vector<std::string> m_environment;
    std::filesystem::path m_runtimeDir;
};

// Runs a statement on the database file the way another program (the setup editor) would: with
// the sqlite3 command-line shell, while castellan has the file open.
inline bool ExternalSql(const std::string& dbPath, const std::string& sql)
{
    const std::string command = "sqlite3 '" + dbPath + "' \"" + sql + "\"";
    return std::system(command.c_str()) == 0;
}

// Records of a user packet without their names' padding, for comparisons.
inline std::string IdOf(const UserInfo& u)
{
    return std::string(u.szID, strnlen(u.szID, sizeof(u.szID)));
}
inline bool PasswordIsZero(const UserInfo& u)
{
    for (char c : u.szPassword)
        if (c != 0)
            return false;
    return true;
}
} // namespace CastellanTest
