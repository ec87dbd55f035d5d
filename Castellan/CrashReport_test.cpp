// End-to-end: a castellan that dies of a fatal signal leaves its dump and text report in its
// directory, and the entries still buffered in its logs are on disk. Under a service manager
// (here: the journal copy switched on) one critical line names both files.

#include "TestSupport/CastellanTestSupport.h"

#include <csignal>
#include <sys/wait.h>

namespace
{
std::vector<std::filesystem::path> CrashFiles(const std::filesystem::path& dir, const std::string& extension)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("castellan ", 0) == 0 && entry.path().extension() == extension)
            found.push_back(entry.path());
    return found;
}
} // namespace

TEST(CrashReportTest, FatalSignalLeavesDumpAndReportWithBothLogsWritten)
{
    CastellanTest::CInstallation inst;
    inst.SetFrontEndChoice(true, {"ZIR_JOURNAL=1"});
    // A StatServer that refuses gives an error entry that waits in the log's buffer.
    inst.WriteIni("[STATSERVER_SEND_USER_INFO]\r\nSTAT_SERVER_IP=127.0.0.1\r\n");
    ASSERT_TRUE(inst.StartServer());
    // A console that connects leaves an accept entry in the session log's buffer.
    ZirTest::CLoopbackSocket console;
    ASSERT_TRUE(console.Connect("127.0.0.1", inst.ConsolePort(), nullptr, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(inst.Process().Stop(SIGSEGV, 15000));
    EXPECT_TRUE(WIFSIGNALED(inst.Process().ExitStatus()));
    EXPECT_EQ(WTERMSIG(inst.Process().ExitStatus()), SIGSEGV);

    ASSERT_EQ(CrashFiles(inst.Dir(), ".dmp").size(), 1u);
    const auto texts = CrashFiles(inst.Dir(), ".txt");
    ASSERT_EQ(texts.size(), 1u);
    const std::string report = ZirTest::ReadFile(texts[0]);
    EXPECT_NE(report.find("Program Name : castellan\r\n"), std::string::npos);
    EXPECT_NE(report.find("    Application-specific log\r\n" + std::string(78, '-') +
                          "\r\n\r\nException Occured. Flush all buffers.\r\n"),
              std::string::npos)
        << report;
    const std::string output = inst.Process().Output();
    EXPECT_EQ(ZirTest::CountOccurrences(output, "<2>castellan: crashed (signal 11); crash report " + texts[0].string() +
                                                    " and dump " + CrashFiles(inst.Dir(), ".dmp")[0].string() + "\n"),
              1u)
        << output;
    // The journal copy of the log: errors at priority 3, the rest at 6.
    EXPECT_NE(output.find("<3>[Ty-ERR]"), std::string::npos) << output;
    EXPECT_NE(output.find("<6>SessionLog: [Ty-DET]"), std::string::npos) << output;
    // Entries that stay in the buffers until something writes them out: here the report's
    // callback did, for both logs.
    const std::string logs = ZirTest::ReadLogs(inst.Dir() / "castellan");
    EXPECT_NE(logs.find("StatServer connection failed]"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Accept Session Complete.]"), std::string::npos) << logs;
}
