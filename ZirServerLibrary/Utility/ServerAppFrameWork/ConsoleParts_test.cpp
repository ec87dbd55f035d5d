/*
 * Exercises the tray icon, the console window, the terminal console and the process report without
 * a real desktop. The window tests feed input lines to a console built on a fake front end, then
 * look at what was shown, what waits in the command list and what was posted to the message queue.
 * The terminal tests use real pipes and a host that records the lines it is given. Limits on text
 * length are checked with input longer than the limit.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ConsoleWindow.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/FakeFrontEnd_test.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/ProcessReport.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/SysTray.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// A command that counts its runs; Clone hands out itself.
class CCountingCommand : public CCommand
{
public:
    bool DoProcess() override
    {
        ++runs;
        return true;
    }
    // Nothing is freed here: Clone returns the registered object itself, which the factory owns
    // through its unique_ptr, so deleting it would free it twice.
    bool Destroy() override { return true; }
    CCommand* Clone(const char*, std::size_t) override { return this; }
    std::atomic<int> runs{0};
};

struct ConsoleFixture : ::testing::Test
{
    ConsoleFixture()
    {
        // The raw pointer is kept before ownership moves to the factory, so that a test can read
        // the run count afterwards.
        flush = new CCountingCommand;
        EXPECT_TRUE(factory.AddCommand("flush", std::unique_ptr<CCommand>(flush)));
        EXPECT_TRUE(factory.AddCommand("say", std::make_unique<CCountingCommand>()));
        menu.text = "Tray";
        // Item 32771 sits inside a submenu and 105 at the top level, so looking up an id has to
        // reach nested items too.
        menu.items = {CMenuItem{"Console(&C)", 0, {CMenuItem{"Open Console(&O)", 32771, {}}}},
                      CMenuItem{}, CMenuItem{"Exit(&E)", 105, {}}};
    }

    CFakeFrontEnd frontEnd;
    CCommandProcess commands;
    CCommandFactory factory;
    CMessageQueue window;
    CMenuItem menu;
    CCountingCommand* flush = nullptr;   // owned by the factory
};
} // namespace

// A null tooltip gets the default text while an empty one stays empty. The last case has 70 digits
// and is cut to 63.
TEST(SysTray, TooltipIsCutOrDefaultedAndASecondAddReplacesTheIcon)
{
    struct Case
    {
        const char* tooltip;
        std::string shown;
    } cases[] = {
        {"Castellan", "Castellan"},
        {nullptr, "Temp Application"},
        {"", ""},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "012345678901234567890123456789012345678901234567890123456789012"},
    };
    for (const Case& c : cases)
    {
        // The front end outlives the inner scope, so the removal done by the tray's destructor can
        // still be observed.
        CFakeFrontEnd frontEnd;
        {
            CSysTray tray(frontEnd, nullptr);
            ASSERT_TRUE(tray.AddIcon(c.tooltip, 107, 107));
            EXPECT_EQ(tray.GetRecord().tooltip, c.shown);
            EXPECT_EQ(tray.GetRecord().tooltip.size(), std::min<std::size_t>(c.shown.size(), 63));
            ASSERT_TRUE(tray.AddIcon(c.tooltip, 107, 107));
            EXPECT_EQ(tray.GetIconCount(), 1);
            EXPECT_EQ(frontEnd.Icons(), 1);
        }
        // Destroying the tray object removes the icon.
        EXPECT_EQ(frontEnd.Icons(), 0);
        // The second AddIcon accounts for the first "remove" and the second "add"; the last
        // "remove" comes from the destructor.
        EXPECT_EQ(frontEnd.TrayEvents(), (std::vector<std::string>{"add:" + c.shown, "remove", "add:" + c.shown, "remove"}));
    }
}

TEST(SysTray, RefusedIconIsNotCountedAndMultibyteTipsAreNotCutInHalf)
{
    CFakeFrontEnd frontEnd;
    frontEnd.refuseTray = true;
    CSysTray tray(frontEnd, nullptr);
    EXPECT_FALSE(tray.AddIcon("x", 1, 1));
    EXPECT_EQ(tray.GetIconCount(), 0);
    // Removing when no icon was ever added counts as success.
    EXPECT_TRUE(tray.RemoveIcon());

    frontEnd.refuseTray = false;
    // The tip is 62 + 3 = 65 bytes. A plain cut at 63 would keep one byte of the last character,
    // so the whole character has to go, leaving 62.
    std::string tip(62, 'a');
    tip += "\xEA\xB5\xB4";   // a three-byte character across the 63rd byte
    ASSERT_TRUE(tray.AddIcon(tip.c_str(), 1, 1));
    EXPECT_EQ(tray.GetRecord().tooltip, std::string(62, 'a'));
}

TEST_F(ConsoleFixture, InputLinesBecomeCommandsOrAreRefused)
{
    CConsoleWindow console(frontEnd, commands, factory, window, &menu);
    ASSERT_TRUE(console.Open("Castellan"));

    struct Case
    {
        std::string line;
        std::string echoed;
        // The waiting count runs on from case to case: accepted lines raise it to 3, refused ones
        // leave it there. Matching is case-sensitive and does not skip a leading space.
        std::size_t waiting;
    } cases[] = {
        {"flush", "flush", 1},
        {"flush now", "flush now", 2},
        {"say 100% %s %n %x done", "say 100% %s %n %x done", 3},   // verbatim, never a format
        {"Flush", CConsoleWindow::UnknownCommandText, 3},
        {" flush", CConsoleWindow::UnknownCommandText, 3},
        {"nosuch", CConsoleWindow::UnknownCommandText, 3},
    };
    for (const Case& c : cases)
    {
        console.HandleInputLine(c.line);
        ASSERT_FALSE(frontEnd.Output().empty());
        EXPECT_EQ(frontEnd.Output().back(), c.echoed) << c.line;
        EXPECT_EQ(commands.GetCount(), c.waiting) << c.line;
    }
    // An empty line is ignored altogether: neither an echo nor the unknown-command text appears.
    const std::size_t shown = frontEnd.Output().size();
    console.HandleInputLine("");
    EXPECT_EQ(frontEnd.Output().size(), shown);

    // The input line holds at most 511 characters.
    console.HandleInputLine("say " + std::string(600, 'x'));
    EXPECT_EQ(frontEnd.Output().back().size(), CConsoleWindow::MaxInputLength);

    // Both flush lines queued the same object, since Clone returns itself, so a count of 2 shows
    // that each queued entry ran once.
    commands.ProcessAll();
    EXPECT_EQ(flush->runs, 2);
}

TEST_F(ConsoleFixture, OutputWhileClosedIsDroppedAndInfoIsKeptForTheNextOpen)
{
    // A null menu is allowed; the window opens and prints without one.
    CConsoleWindow console(frontEnd, commands, factory, window, nullptr);
    console.PrintOutput("dropped %d", 1);
    console.PrintInfo("Total Player Num : %d", 5);
    EXPECT_TRUE(frontEnd.Output().empty());
    EXPECT_EQ(frontEnd.Info(), "");

    // The 200-character title is cut to 127.
    ASSERT_TRUE(console.Open(std::string(200, 't').c_str()));
    ASSERT_TRUE(console.Open("again"));   // open already: nothing new
    EXPECT_EQ(frontEnd.WindowEvents(), (std::vector<std::string>{"open:" + std::string(127, 't')}));
    EXPECT_EQ(frontEnd.Info(), "Total Player Num : 5");
    console.PrintOutput("%s", "");   // empty texts are not shown
    console.PrintOutput("line %d", 2);
    EXPECT_EQ(frontEnd.Output(), (std::vector<std::string>{"line 2"}));

    std::string longText(9000, 'y');
    console.PrintOutput("%s", longText.c_str());
    EXPECT_EQ(frontEnd.Output().back().size(), CConsoleWindow::MaxTextLength);

    console.Close();
    console.PrintOutput("after close");
    EXPECT_EQ(frontEnd.Output().size(), 2u);
    EXPECT_EQ(frontEnd.WindowEvents().back(), "close");
}

TEST_F(ConsoleFixture, ConsoleCommandsStandForTheTrayMenu)
{
    CConsoleWindow console(frontEnd, commands, factory, window, &menu);
    ASSERT_TRUE(console.Open("t"));
    // The info text is split at its line breaks and the blank line between is left out, so
    // "status" prints two lines.
    console.PrintInfo("[ZIR Castellan]\r\n\r\nTotal Player Num : 3");
    console.HandleInputLine("status");
    EXPECT_EQ(frontEnd.Output(), (std::vector<std::string>{"[ZIR Castellan]", "Total Player Num : 3"}));

    ZirMessage m;
    // The choice is posted to the window's queue as WM_COMMAND with the item's id in wParam, not
    // carried out on the spot.
    console.HandleInputLine("menu 32771");
    ASSERT_TRUE(window.Peek(m));
    EXPECT_EQ(m.message, WM_COMMAND);
    EXPECT_EQ(m.wParam, 32771u);
    // In turn: no id, an id the menu lacks, a valid id with a stray character behind it, and a
    // negative number. None of them may post a message.
    for (const char* bad : {"menu", "menu 4", "menu 105x", "menu -1"})
    {
        console.HandleInputLine(bad);
        EXPECT_EQ(frontEnd.Output().back(), CConsoleWindow::UnknownCommandText) << bad;
    }
    EXPECT_FALSE(window.Peek(m));

    // Without a mapping of its own, "exit" posts WM_QUIT.
    console.HandleInputLine("exit");
    ASSERT_TRUE(window.Peek(m));
    EXPECT_EQ(m.message, WM_QUIT);

    // The application maps "exit" to its own menu item instead.
    ASSERT_TRUE(console.AddConsoleCommand("exit", "shut down", 105u));
    // The first word alone picks the console command, so the trailing "now" does no harm. That is
    // also why a name containing a space is refused below.
    console.HandleInputLine("exit now");
    ASSERT_TRUE(window.Peek(m));
    EXPECT_EQ(m.message, WM_COMMAND);
    EXPECT_EQ(m.wParam, 105u);
    EXPECT_FALSE(console.AddConsoleCommand("two words", "", 1u));

    console.HandleInputLine("help");
    const auto out = frontEnd.Output();
    // Help joins the submenu path with " / " and drops the "&" shortcut marks from the labels.
    EXPECT_NE(std::find(out.begin(), out.end(), "  menu 32771   Console(C) / Open Console(O)"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "  flush"), out.end());
    // Everything typed here was handled by the console itself, so the command list stayed empty.
    EXPECT_EQ(commands.GetCount(), 0u);
}

namespace
{
// Lines are posted while the test thread is busy elsewhere, so the lock guards the list and Lines
// returns a copy taken under it.
struct RecordingHost : IServerConsoleHost
{
    std::mutex lock;
    std::vector<std::string> lines;
    void PostInputLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    }
    void PostMenuCommand(std::uint32_t) override {}
    void PostWindowClosed() override {}
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
};
} // namespace

TEST(TerminalConsole, ReadsLinesUntilEndOfInputAndWritesOutputLines)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::FILE* output = std::tmpfile();
    ASSERT_NE(output, nullptr);
    RecordingHost host;
    {
        CTerminalConsole console(input[0], output);
        console.Attach(&host);
        const std::string longLine(70000, 'z');
        // This covers a carriage return that must be stripped, a 70000-character line that is
        // dropped whole without harming the next one, and a last line with no newline that still
        // counts.
        const std::string text = "flush\r\nsay a %s b\n" + longLine + "\nstatus\nlast";
        // Attach must come first: the text exceeds the 65536 bytes a Linux pipe holds by default,
        // so this blocking write completes only while the console is reading.
        ASSERT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Closing the write end is what gives the reader its end of input; the loop below waits
        // for that for about a second at most.
        close(input[1]);
        for (int i = 0; i < 500 && !console.IsInputEnded(); ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(console.IsInputEnded());
        EXPECT_EQ(host.Lines(), (std::vector<std::string>{"flush", "say a %s b", "status", "last"}));

        console.ShowOutput("one line");
        console.ShowOutput("100% %s");
    }
    close(input[0]);
    std::rewind(output);
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, output);
    std::fclose(output);
    EXPECT_EQ(std::string(buffer, n), "one line\n100% %s\n");
}

TEST(TerminalConsole, DetachEndsReadingOfAnOpenInput)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    RecordingHost host;
    CTerminalConsole console(input[0], nullptr);
    console.Attach(&host);
    console.Detach();   // must not wait for input that never comes
    ASSERT_EQ(write(input[1], "late\n", 5), 5);
    // Gives a reader that wrongly survived Detach time to pick up the line before the list is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(host.Lines().empty());
    close(input[0]);
    close(input[1]);
}

TEST(TerminalConsole, OutputPipeWithoutReaderDoesNotEndTheProcess)
{
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    close(output[0]);   // the reader is gone, as when the program piped into has ended
    std::FILE* stream = fdopen(output[1], "w");
    ASSERT_NE(stream, nullptr);
    {
        CTerminalConsole console(-1, stream);
        console.ShowOutput("nobody reads this");
        console.ShowOutput("nor this");
    }
    // Text still buffered in the stream would be written by this close, outside the console's
    // calls, and could raise SIGPIPE here.
    std::fclose(stream);
    sigset_t pending;
    // A SIGPIPE that was merely blocked would still be pending and strike once unblocked, so none
    // may be left behind.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessReport, LayoutOfThe1064Bytes)
{
    const std::string longPath = "/" + std::string(300, 'p');
    const std::string longLine(600, 'c');
    const ZirProcessReport::Report r = ZirProcessReport::Build(0x01020304, 0, longPath, "Castellan", longLine);
    // Plain char may be signed, in which case 0xFF would read as -1 and the comparisons would
    // fail.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(r[at]); };

    ASSERT_EQ(r.size(), 1064u);
    EXPECT_EQ(byte(0), 0xFF);
    EXPECT_EQ(byte(1), 0x30);
    EXPECT_EQ(byte(2), 0x28);   // 1064 = 0x0428, little-endian, no flag bits
    EXPECT_EQ(byte(3), 0x04);
    for (std::size_t at : {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23})
        EXPECT_EQ(byte(at), 0) << at;
    // The first argument, 0x01020304, is stored little-endian in bytes 12 to 15, so its low byte
    // 0x04 comes first.
    EXPECT_EQ(byte(12), 0x04);
    EXPECT_EQ(byte(15), 0x01);
    // The three text fields start at 24, 284 and 544 and take 260, 260 and 520 bytes, which ends
    // at 1064. Each keeps its last byte for the terminator, so the 301-character path is cut to
    // 259 and the command line to 519.
    EXPECT_EQ(std::string(r.data() + 24, 259), longPath.substr(0, 259));
    EXPECT_EQ(byte(24 + 259), 0);
    EXPECT_STREQ(r.data() + 284, "Castellan");
    EXPECT_EQ(std::string(r.data() + 544, 519), longLine.substr(0, 519));
    EXPECT_EQ(byte(1063), 0);
}

TEST(ProcessReport, OwnProgramAndCommandLine)
{
    EXPECT_EQ(ZirProcessReport::OwnProgramPath().front(), '/');
    const std::string line = ZirProcessReport::OwnCommandLine();
    // The test binary runs with at least a --gtest_filter argument under ctest; by hand without.
    EXPECT_NE(line.find("ServerAppFrameWork_test"), std::string::npos);
    // A zero byte between arguments would end the text early in the report's zero-terminated
    // field.
    EXPECT_EQ(line.find('\0'), std::string::npos);
}
