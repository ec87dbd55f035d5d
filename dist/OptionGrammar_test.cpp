// The one option grammar of the suite's five programs, run as built: -h and --help, --version,
// "--opt=value" and "--opt value" alike, "--" ending the options, one wording for every mistake,
// and no log directory left behind by what the command line alone answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/ServerProcess.h"
#include "TestSupport/TempDir.h"
#include "ZirVersion.h"

namespace
{
namespace fs = std::filesystem;

struct Program
{
    const char* name;
    std::vector<std::string> command;  // words before the options (registrar's command)
    const char* valueOption;           // an option that takes a value
    const char* badValue;              // a value the program itself refuses
    int badValueStatus;
};
const Program Programs[] = {
    {"castellan", {}, "--console-port", "x", 2},
    {"bailiff", {}, "--castellan", "nowhere", 2},
    {"steward", {}, "--autopilot", "missing.pilot", 2},
    {"registrar", {"account", "list"}, "--db", "/nonexistent/CastellanDB.dat", 1},
    {"tallyman", {}, "--db", "missing.dat", 1},
};

struct Outcome
{
    int status = -1;
    std::string output;  // standard output and error
};

// Runs the program with args, after its command words when withCommand.
Outcome RunProgram(const Program& p, std::vector<std::string> args, const fs::path& dir, bool withCommand = false)
{
    if (withCommand)
        args.insert(args.begin(), p.command.begin(), p.command.end());
    ZirTest::CServerProcess process;
    Outcome run;
    if (!process.Start(std::string(ZIR_BINARY_DIR) + "/bin/" + p.name, args, dir,
                       {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}))
        return run;
    process.CloseInput();
    if (!process.WaitExit(20000))
    {
        process.Stop(9, 2000);
        return run;
    }
    run.status = process.ExitCode();
    run.output = process.Output();
    return run;
}

TEST(OptionGrammar, EveryProgramReadsTheSameGrammarAndSaysEachMistakeTheSameWay)
{
    for (const Program& p : Programs)
    {
        if (!fs::exists(fs::path(ZIR_BINARY_DIR) / "bin" / p.name))
            continue;
        SCOPED_TRACE(p.name);
        const std::string name = p.name;
        const std::string see = "; see " + name + " --help\n";
        ZirTest::TempDir dir;

        struct Row
        {
            std::vector<std::string> args;
            int status;
            std::string output;  // the whole output, or its beginning when it ends in "..."
        };
        const Row answeredAlone[] = {
            {{"-h"}, 0, "usage: ..."},
            {{"--help"}, 0, "usage: ..."},
            {{"--version"}, 0, name + " " + ZIR_VERSION_STRING + "\n"},
            {{"--no-such-option"}, 2, name + ": unknown option '--no-such-option'" + see},
            {{"--no-such-option=1"}, 2, name + ": unknown option '--no-such-option'" + see},
            {{"--version=1"}, 2, name + ": --version takes no value" + see},
            {{p.valueOption}, 2, name + ": " + p.valueOption + " needs a value" + see},
        };
        for (const Row& row : answeredAlone)
        {
            SCOPED_TRACE(row.args[0]);
            const Outcome run = RunProgram(p, row.args, dir.Path());
            EXPECT_EQ(run.status, row.status) << run.output;
            if (row.output.ends_with("..."))
                EXPECT_EQ(run.output.rfind(row.output.substr(0, row.output.size() - 3), 0), 0u) << run.output;
            else
                EXPECT_EQ(run.output, row.output);
        }
        EXPECT_TRUE(fs::is_empty(dir.Path())) << "no log directory, no file, after what the command line answers";

        // Both forms of a value reach the program's own check, which says the same for each.
        const Outcome separate = RunProgram(p, {p.valueOption, p.badValue}, dir.Path(), true);
        const Outcome joined = RunProgram(p, {std::string(p.valueOption) + "=" + p.badValue}, dir.Path(), true);
        EXPECT_EQ(separate.status, p.badValueStatus) << separate.output;
        EXPECT_EQ(joined.status, p.badValueStatus) << joined.output;
        EXPECT_NE(separate.output.find(p.badValue), std::string::npos) << separate.output;
        EXPECT_EQ(separate.output, joined.output);

        // After "--" nothing is an option: -h is no request for help.
        const Outcome ended = RunProgram(p, {"--", "-h"}, dir.Path(), true);
        EXPECT_EQ(ended.status, 2) << ended.output;
        EXPECT_NE(ended.output.rfind("usage: ", 0), 0u) << ended.output;
    }
}
} // namespace

namespace
{
// The checking and setup tools answer their command line alone as the programs do: nothing left behind in
// the directory they run in (their logs are named after them, and beside the tool itself a log
// directory of that name cannot even be made).
TEST(OptionGrammar, TheCheckingToolsLeaveNoLogDirectoryAfterWhatTheCommandLineAnswers)
{
    for (const char* tool : {"steward_probe", "castellan_probe", "castellan_demo_setup"})
    {
        if (!fs::exists(fs::path(ZIR_BINARY_DIR) / "bin" / tool))
            continue;
        SCOPED_TRACE(tool);
        ZirTest::TempDir dir;
        const Program p{tool, {}, "", "", 0};
        const std::pair<std::vector<std::string>, int> rows[] = {
            {{"--help"}, 0}, {{"--version"}, 0}, {{"--no-such-option"}, 2}};
        for (const auto& [args, status] : rows)
        {
            SCOPED_TRACE(args[0]);
            const Outcome run = RunProgram(p, args, dir.Path());
            EXPECT_EQ(run.status, status) << run.output;
            EXPECT_EQ(run.output.find("cannot be written"), std::string::npos) << run.output;
        }
        EXPECT_TRUE(fs::is_empty(dir.Path())) << "no log directory after what the command line answers";
    }
}
} // namespace
