/*
 * Runs a separate program that crashes in a chosen way inside a temporary directory, then judges
 * the crash reporter by what is left behind: how the process ended, the text report, the minidump
 * and the flushed logs. RunChild starts the program and turns its wait status into a ChildEnd,
 * after which the file helpers collect the results from the directory the program ran in. The
 * crash tests share no files, since each makes directories of its own. The last two tests start no
 * process: they call the signal classification and SafeFormat directly and compare the results
 * with a table and with snprintf.
 */
#include "BaseLibrary/Crash/ExceptionReport.h"
#include "BaseLibrary/Crash/MiniDumpReader_test.h"
#include "BaseLibrary/Crash/SafeFormat.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ZirTest::ReadFile;
using ZirTest::TempDir;

namespace
{
// The macro must expand to a string literal, because the path is joined by literal concatenation
// at compile time.
const char* const ChildPath = ZIR_BINARY_DIR "/bin/zir_crash_child";

// How the child ended. The defaults fit neither a signal nor a normal exit, so a child that hung
// fails the checks for a signal as well as the check for exit code 0.
struct ChildEnd
{
    bool signaled = false;
    int signal = 0;
    // Stays -1 unless the child exited normally; real exit codes run from 0 to 255, so the two
    // cannot be confused.
    int exitCode = -1;
};

// Runs the crash child in dir and waits (at most a minute) for it to end. A sanitizer runtime in
// the child keeps its hands off the fatal signals and the signal stacks, so the report's own
// handlers and stacks are the ones tested (the sanitizer's stacks are too small for a report).
ChildEnd RunChild(const fs::path& dir, const std::string& how, const std::string& marker = "before the crash",
                  const char* program = ChildPath)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The child's results are looked for in its working directory. The codes 120 and 121 tell
        // a failed chdir from a failed exec, and _exit keeps the forked copy of the test program
        // from running exit handlers or flushing inherited stdio buffers a second time.
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        setenv("ASAN_OPTIONS",
               "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:use_sigaltstack=0:"
               "detect_leaks=0", 1);
        // No core files from the deliberate crashes.
        struct rlimit none = {0, 0};
        // Resource limits survive exec, so the limit set here still holds in the crash program.
        setrlimit(RLIMIT_CORE, &none);
        execl(program, program, how.c_str(), marker.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    ChildEnd end;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 while the child is still running, so this polls every 10 ms
    // and can enforce the deadline; a blocking wait would hang along with the child.
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            // The second wait reaps the killed child. Its status is not decoded, so the caller
            // gets the default ChildEnd and not a SIGKILL that the test itself sent.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << how << ": the child hung";
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end.signaled = WIFSIGNALED(status);
    // The status macros for the signal and the exit code are meaningful only after the matching
    // WIF check, hence the fallback values.
    end.signal = end.signaled ? WTERMSIG(status) : 0;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

// Looks at the directory itself and not below it, so files in the log subdirectory are not
// counted. The extension includes its dot, and the order of the result is unspecified.
std::vector<fs::path> FilesEndingWith(const fs::path& dir, const std::string& extension)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension)
            found.push_back(entry.path());
    return found;
}

// The text of the one report the child left ("" and a failure when there is not exactly one).
std::string OnlyReport(const fs::path& dir)
{
    const auto texts = FilesEndingWith(dir, ".txt");
    if (texts.size() != 1)
    {
        ADD_FAILURE() << texts.size() << " reports in " << dir;
        return "";
    }
    return ReadFile(texts[0]);
}

// Joins the text of the log files whose names begin with prefix. A missing log directory gives an
// empty string, so the caller's search fails as an ordinary expectation and no filesystem
// exception is thrown.
std::string ReadLog(const fs::path& dir, const std::string& prefix)
{
    std::string all;
    if (fs::exists(dir / "zir_crash_child"))
        for (const auto& entry : fs::directory_iterator(dir / "zir_crash_child"))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                all += ReadFile(entry.path());
    return all;
}

// The report's sections, in the order they must appear.
const char* const SectionTitles[] = {"    Basic Information\r\n", "    x86-64 Registers\r\n", "    Call Stack (Short)\r\n",
                                     "    Memory Dump\r\n", "    Application-specific log\r\n"};

// Each search starts where the previous title was found, so a title that appears only earlier in
// the text counts as missing. The ASSERT leaves just this helper; the calling test goes on.
void ExpectSectionsInOrder(const std::string& text)
{
    const std::string rule(78, '=');
    EXPECT_EQ(text.rfind(rule + "\r\n\r\n", 0), 0u) << "the report opens with its rule";
    std::size_t at = 0;
    for (const char* title : SectionTitles)
    {
        const std::size_t found = text.find(title, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << title;
        at = found;
    }
    // The tail is the 78-character rule plus 6 characters of line ends, four before it and two
    // after it, so the last 84 characters are compared.
    EXPECT_EQ(text.substr(text.size() - rule.size() - 6), "\r\n\r\n" + rule + "\r\n");
    // Finds a line feed preceded by something other than a carriage return. A line feed as the
    // very first character would not match, but the check of the opening rule covers that.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false) << "every line ends with CR LF";
}

// One way to crash and what it must leave behind. The how text is passed to the child as its first
// argument and also names the test instance.
struct CrashCase
{
    const char* how;
    int signal;
    const char* exception;    // the Exception line's code and name
    const char* stackSymbol;  // a function the call stack must name
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its how text; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* out)
{
    *out << c.how;
}

class CrashKinds : public ::testing::TestWithParam<CrashCase>
{
};
} // namespace

// Runs once for each CrashCase and follows one crash through all its outputs. The file counts are
// asserted, not just expected, because the later steps index dumps[0] and texts[0].
TEST_P(CrashKinds, LeaveDumpReportAndFlushedLogsThenDieOfTheSignal)
{
    const CrashCase& c = GetParam();
    TempDir dir;
    const ChildEnd end = RunChild(dir.Path(), c.how, "last words");
    // The printed exit code shows whether the child got as far as running: 120 and 121 come from
    // RunChild's own setup.
    EXPECT_TRUE(end.signaled) << "exit code " << end.exitCode;
    EXPECT_EQ(end.signal, c.signal);

    const auto dumps = FilesEndingWith(dir.Path(), ".dmp");
    const auto texts = FilesEndingWith(dir.Path(), ".txt");
    ASSERT_EQ(dumps.size(), 1u);
    ASSERT_EQ(texts.size(), 1u);
    // Matches a name such as "zir_crash_child 2004-06-01 13,05,09", with commas between the parts
    // of the time. The dump and the report must share it, so that the two files of one crash can
    // be paired.
    const std::regex name(R"(zir_crash_child \d{4}-\d{2}-\d{2} \d{2},\d{2},\d{2})");
    EXPECT_TRUE(std::regex_match(dumps[0].stem().string(), name)) << dumps[0];
    EXPECT_EQ(dumps[0].stem(), texts[0].stem());

    const std::string text = ReadFile(texts[0]);
    ExpectSectionsInOrder(text);
    EXPECT_NE(text.find("Program Name : zir_crash_child\r\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("Exception    : ") + c.exception + "\r\n"), std::string::npos) << text.substr(0, 900);
    // Cuts out the text between the call stack title and the memory dump title, so a symbol that
    // is named only in another section does not satisfy the check.
    const std::string stack = text.substr(text.find(SectionTitles[2]), text.find(SectionTitles[3]) - text.find(SectionTitles[2]));
    EXPECT_NE(stack.find(c.stackSymbol), std::string::npos) << stack;
    // The code line: address, 8 bytes, three more blanks, 8 bytes, one blank, 16 characters.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nCode: 16 bytes starting at \(RIP = ([0-9A-F]{8,})\)\r\n\1: ([0-9A-F]{2} ){8}   ([0-9A-F]{2} ){8} .{16}\r\n)")));
    // The bracketed words are the marker that RunChild passed as the second argument, which ties
    // the report and the logs to this very run.
    EXPECT_NE(text.find("Exception Occured. Flush all buffers. [last words]"), std::string::npos);
    // Both logs reached the disk through the callback.
    EXPECT_NE(ReadLog(dir.Path(), "zir_crash_child").find("[Ex-last words]"), std::string::npos);
    EXPECT_NE(ReadLog(dir.Path(), "SessionLog").find("[Ex-last words]"), std::string::npos);

    const ZirTest::MiniDumpContent dump = ZirTest::MiniDumpReader(ReadFile(dumps[0])).Read();
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(dump.architecture, 9);       // AMD64
    EXPECT_EQ(dump.platform, 0x8201u);     // Linux
    EXPECT_EQ(dump.threadCount, 1u);
    EXPECT_EQ(dump.exceptionThread, dump.threadId);
    EXPECT_EQ(dump.exceptionCode, static_cast<std::uint32_t>(c.signal));
    // The dump writer stores the register context once and points to it from both the thread entry
    // and the exception stream.
    EXPECT_TRUE(dump.exceptionContextIsThreadContext);
    const ZirTest::DumpModule* module = dump.ModuleAt(dump.ip);
    ASSERT_NE(module, nullptr) << std::hex << dump.ip;
    // abort raises its signal from inside the C library, so the instruction pointer then lies in
    // that module and not in the program. It still has to lie in some listed module.
    if (c.signal != SIGABRT)
    {
        EXPECT_EQ(fs::path(module->name).filename(), "zir_crash_child");
    }
    EXPECT_GT(dump.stack.size, 0u);
    // After a stack overflow the stack pointer can lie below the mapped stack, and the dump then
    // starts at the bottom of the mapping, up to a page above the pointer. The end must lie above
    // the pointer in either case.
    EXPECT_LE(dump.stack.start, dump.sp + 4096);
    EXPECT_GT(dump.stack.start + dump.stack.size, dump.sp);
    ASSERT_FALSE(dump.memory.empty());
    EXPECT_EQ(dump.memory[0].start, dump.stack.start);
}

// Null access and both overflows arrive as SIGSEGV, so the exception code is what tells them
// apart. SIGABRT has no code of its own in the report: its number 6 is printed as 00000006 with
// the system's text.
INSTANTIATE_TEST_SUITE_P(
    Signals, CrashKinds,
    ::testing::Values(CrashCase{"null", SIGSEGV, "c0000005 (ACCESS_VIOLATION)", "main+0x"},
                      CrashCase{"divide", SIGFPE, "c0000094 (INT_DIVIDE_BY_ZERO)", "main+0x"},
                      CrashCase{"overflow", SIGSEGV, "c00000fd (STACK_OVERFLOW)", "Recurse(int)+0x"},
                      CrashCase{"overflow-thread", SIGSEGV, "c00000fd (STACK_OVERFLOW)", "Recurse(int)+0x"},
                      CrashCase{"abort", SIGABRT, "00000006 (Aborted)", "abort"},
                      CrashCase{"illegal", SIGILL, "c000001d (ILLEGAL_INSTRUCTION)", "main+0x"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so
        // "overflow-thread" becomes "overflow_thread".
        std::string name = info.param.how;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// As the packages ship a program: stripped of its debug information, which lies in a file of its
// own that the debug-information reader finds (here through the program's debug link; a debug
// package's file under /usr/lib/debug/.build-id/ is found by the same reader).
TEST(ExceptionReport, AStrippedProgramHasSourceLinesOnlyWithItsDebugFileAndSaysWhenItIsMissing)
{
    for (const bool debugFile : {true, false})
    {
        SCOPED_TRACE(debugFile ? "with the debug file" : "without it");
        TempDir dir;
        const fs::path program = dir.Path() / "zir_crash_child";
        const fs::path debug = dir.Path() / "zir_crash_child.debug";
        // objcopy rewrites its input in place, so it works on a copy and the built program stays
        // as it is for the other tests.
        fs::copy_file(ChildPath, program);
        // The order matters: the debug information must be copied out before it is stripped, and
        // the debug file must exist when the link is added, because the link stores a checksum of
        // its contents. The quotes keep a path with blanks in one argument.
        const std::string split = "objcopy --only-keep-debug '" + program.string() + "' '" + debug.string() +
                                  "' && objcopy --strip-debug --add-gnu-debuglink='" + debug.string() + "' '" +
                                  program.string() + "'";
        ASSERT_EQ(std::system(split.c_str()), 0) << split;
        if (!debugFile)
            fs::remove(debug);
        // The child gets a directory of its own because its logs go to a subdirectory named
        // zir_crash_child, a name the copied program already takes one level up.
        const fs::path work = dir.Path() / "work";
        fs::create_directory(work);
        EXPECT_EQ(RunChild(work, "null", "before the crash", program.c_str()).signal, SIGSEGV);
        const std::string text = OnlyReport(work);
        const std::string stack = text.substr(text.find(SectionTitles[2]), text.find(SectionTitles[3]) - text.find(SectionTitles[2]));
        // --strip-debug leaves the symbol table in place, so the function name is expected in both
        // rounds, while file and line depend on the debug file.
        EXPECT_NE(stack.find("main+0x"), std::string::npos) << stack;
        EXPECT_EQ(stack.find("CrashChild.cpp line ") != std::string::npos, debugFile) << stack;
        // The two checks are mirror images: a report has either source lines or the notice,
        // according to debugFile.
        EXPECT_EQ(stack.find("No debug information for zir_crash_child: ") != std::string::npos, !debugFile) << stack;
    }
}

// The nested crash adds a message but does not stop the report, so the sections and the closing
// rule must still be there. The number in the message is 0xC0000005 read as a signed 32-bit value:
// 3221225477 - 4294967296 = -1073741819.
TEST(ExceptionReport, CrashInsideTheCallbackIsReportedAndTheReportCompletes)
{
    TempDir dir;
    EXPECT_EQ(RunChild(dir.Path(), "callback-crash").signal, SIGSEGV);
    const std::string text = OnlyReport(dir.Path());
    ExpectSectionsInOrder(text);
    EXPECT_NE(text.find("\r\n\r\nException occured by UserFunc : ExceptionCode : -1073741819 - ACCESS_VIOLATION\r\n\r\n"),
              std::string::npos);
    // This line belongs to a crash in another thread; a crash of the callback itself must not
    // produce it.
    EXPECT_EQ(text.find("AGAIN"), std::string::npos);
}

// Here the report breaks off, so its last line is checked in place of the closing rule that
// ExpectSectionsInOrder would demand.
TEST(ExceptionReport, CrashOfAnotherThreadDuringTheReportEndsItWithTheSecondExceptionLine)
{
    TempDir dir;
    EXPECT_EQ(RunChild(dir.Path(), "second-crash").signal, SIGSEGV);
    const std::string text = OnlyReport(dir.Path());
    const std::string last = "Exception occured AGAIN! EXITING NOW!\r\n";
    // Without this guard the unsigned subtraction below would wrap for a short text and substr
    // would throw.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_NE(text.find(SectionTitles[4]), std::string::npos) << "the second crash came during the callback";
}

// The reporter's own time limit has to expire before RunChild's minute does, otherwise the child
// is killed from outside and the signal check fails. The section title shows that text written
// before the hang was kept.
TEST(ExceptionReport, HangingReportIsCutShortAndTheProcessStillDiesOfTheSignal)
{
    TempDir dir;
    EXPECT_EQ(RunChild(dir.Path(), "callback-hang").signal, SIGSEGV);
    const std::string text = OnlyReport(dir.Path());
    EXPECT_NE(text.find(SectionTitles[4]), std::string::npos);
    const std::string last = "Report timed out. EXITING NOW!\r\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// File names resolve to one second, so two crashes within that second use the same pair of names,
// and the later one must win in both files.
TEST(ExceptionReport, SecondCrashInTheSameSecondReplacesBothFiles)
{
    // Two crashes fall into one second almost always; a run that straddles a second boundary is
    // tried again.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        TempDir dir;
        RunChild(dir.Path(), "null", "first run");
        RunChild(dir.Path(), "null", "second run");
        const auto texts = FilesEndingWith(dir.Path(), ".txt");
        const auto dumps = FilesEndingWith(dir.Path(), ".dmp");
        // Two reports mean that the runs fell into different seconds. No report at all also leads
        // to another attempt, and after five attempts to the failure at the end.
        if (texts.size() != 1)
            continue;
        ASSERT_EQ(dumps.size(), 1u);
        const std::string text = ReadFile(texts[0]);
        EXPECT_NE(text.find("[second run]"), std::string::npos);
        EXPECT_EQ(text.find("[first run]"), std::string::npos);
        EXPECT_EQ(ZirTest::MiniDumpReader(ReadFile(dumps[0])).Read().error, "");
        return;
    }
    FAIL() << "no two crashes fell into one second";
}

// RunChild sees only the crash program and not the process it forks, so the fate of the latter
// comes back as exit code 0. Neither process may leave a report or a dump.
TEST(ExceptionReport, ForkedChildDiesWithoutReporting)
{
    TempDir dir;
    const ChildEnd end = RunChild(dir.Path(), "fork");
    EXPECT_EQ(end.exitCode, 0) << "the forked child died of its own SIGSEGV";
    EXPECT_TRUE(FilesEndingWith(dir.Path(), ".txt").empty());
    EXPECT_TRUE(FilesEndingWith(dir.Path(), ".dmp").empty());
}

// A signal and code pair without an entry of its own keeps the signal number as its code and takes
// the system's description, as BUS_OBJERR does with SIGBUS and "Bus error".
TEST(ExceptionReport, SignalsMapToTheTableNamesOrTheSystemText)
{
    struct Case
    {
        int signal;
        int code;
        // Whether the fault address is close to the stack; in this table it accompanies the
        // SIGSEGV that counts as a stack overflow.
        bool nearStack;
        std::uint32_t expectedCode;
        const char* name;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_ACCERR, true, 0xC00000FD, "STACK_OVERFLOW"},
        {SIGSEGV, SI_USER, false, SIGSEGV, "Segmentation fault"}, // sent by kill(), not a fault
        {SIGBUS, BUS_ADRALN, false, 0x80000002, "DATATYPE_MISALIGNMENT"},
        {SIGBUS, BUS_ADRERR, false, 0xC0000006, "IN_PAGE_ERROR"},
        {SIGBUS, BUS_OBJERR, false, SIGBUS, "Bus error"},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_INTOVF, false, 0xC0000095, "INT_OVERFLOW"},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008E, "FLT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090, "FLT_INVALID_OPERATION"},
        {SIGFPE, FPE_FLTSUB, false, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
        {SIGILL, ILL_ILLOPN, false, 0xC000001D, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096, "PRIV_INSTRUCTION"},
        {SIGILL, ILL_BADSTK, false, SIGILL, "Illegal instruction"},
        {SIGABRT, SI_TKILL, false, SIGABRT, "Aborted"},
    };
    for (const Case& c : cases)
    {
        const CExceptionReport::ExceptionKind kind = CExceptionReport::Classify(c.signal, c.code, c.nearStack);
        EXPECT_EQ(kind.code, c.expectedCode) << c.signal << "/" << c.code;
        // Compares the text and not the pointers, since the name may come from the table or from
        // the system.
        EXPECT_STREQ(kind.name, c.name) << c.signal << "/" << c.code;
    }
}

TEST(SafeFormat, MatchesTheCLibraryForTheReportsConversions)
{
    char ours[128];
    char theirs[128];
// A macro can hand the same argument list to both variadic functions and reports failures at the
// line of its use. The do/while makes it a single statement.
#define EXPECT_SAME_FORMAT(...)                                                 \
    do                                                                          \
    {                                                                           \
        const int a = SafeFormat(ours, sizeof(ours), __VA_ARGS__);              \
        const int b = std::snprintf(theirs, sizeof(theirs), __VA_ARGS__);       \
        EXPECT_EQ(a, b);                                                        \
        EXPECT_STREQ(ours, theirs);                                             \
    } while (0)
    EXPECT_SAME_FORMAT("%08x (%s)", 0xC0000005u, "ACCESS_VIOLATION");
    // The first value has more than eight hex digits: a width is a minimum, so nothing may be cut
    // off.
    EXPECT_SAME_FORMAT("%08lx %02X:%08lx", 0x5592585d3737ul, 15u, 0x227ul);
    EXPECT_SAME_FORMAT("%-30s|%-30s|", "main+0x127", "a_name_longer_than_thirty_characters+0x1");
    EXPECT_SAME_FORMAT("%04X:%016lx %u %c", 0x33u, 0x7ffc58c44610ul, 4294967295u, 'x');
    // Zero padding goes between sign and digits, so -42 with %05d gives "-0042", while %-5d pads 7
    // with blanks on the right.
    EXPECT_SAME_FORMAT("%d %d %05d %-5d|", -1073741819, 0, -42, 7);
    EXPECT_SAME_FORMAT("%04d-%02d-%02d %02d,%02d,%02d %%", 2004, 6, 1, 13, 5, 9);
#undef EXPECT_SAME_FORMAT
    // Cut at the size like snprintf, with the full length returned.
    EXPECT_EQ(SafeFormat(ours, 5, "%s", "abcdefgh"), 8);
    // A size of 5 holds four characters and the terminator. The returned 8 is what lets a caller
    // notice the cut, as FlushLogsOnCrash does by comparing with its size.
    EXPECT_STREQ(ours, "abcd");
}
