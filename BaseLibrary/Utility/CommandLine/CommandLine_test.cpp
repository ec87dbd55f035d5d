/*
 * Drives CCommandLine through a table of argument lists and compares the outcome as one line of
 * text. Describe flattens a successful parse into that line, while a failed parse is represented
 * by its error line, so one expected string covers both. A second test covers repeated options and
 * messages made by the program itself.
 */
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Words = CCommandLine::WordRule;

// One row of the table. args leaves out argv[0], which the loop adds, and an expect that begins
// with "prog: " also means that Parse must return false.
struct Case
{
    std::vector<const char*> args;
    Words words;
    std::string expect;  // what was read, or the error line
};

// What a parse found, as one line: options as name=value, words in brackets, the toolkit's
// arguments after "qt:", help and version as flags.
std::string Describe(const CCommandLine& line)
{
    // Items are grouped by kind, not by their place on the command line: "add --json bob" reads
    // "--json= [add] [bob] ". Each item ends with a space, which the expected strings must carry
    // too.
    std::string text;
    if (line.Help())
        text += "help ";
    if (line.Version())
        text += "version ";
    for (const CCommandLine::Option& option : line.Options())
        text += option.name + "=" + option.value + " ";
    for (const std::string& word : line.Words())
        text += "[" + word + "] ";
    for (const std::string& arg : line.ToolkitArguments())
        text += "qt:" + arg + " ";
    return text;
}

TEST(CommandLine, ReadsEveryFormOfTheGrammarAndWordsEachMistakeOneWay)
{
    const Case cases[] = {
        {{}, Words::None, ""},
        {{"-h"}, Words::None, "help "},
        {{"--help"}, Words::None, "help "},
        {{"--version"}, Words::None, "version "},
        {{"--db", "a.dat"}, Words::None, "--db=a.dat "},
        {{"--db=a.dat"}, Words::None, "--db=a.dat "},
        {{"--db="}, Words::None, "--db= "},
        {{"--db", "-x"}, Words::None, "--db=-x "},            // a value is taken as it is
        {{"--set=K=V"}, Words::None, "--set=K=V "},           // the first '=' ends the name
        {{"--json", "--db", "a", "--db", "b"}, Words::None, "--json= --db=a --db=b "},
        {{"add", "--json", "bob"}, Words::Any, "--json= [add] [bob] "},
        {{"--", "--json", "-h"}, Words::Any, "[--json] [-h] "},
        {{"-"}, Words::Any, "[-] "},
        {{"add", "-group 1 -zone 1"}, Words::AnyWithOneDash, "[add] [-group 1 -zone 1] "},
        {{"-h", "-G"}, Words::AnyWithOneDash, "help [-G] "},
        {{"-platform", "offscreen", "--style=fusion"}, Words::None, "qt:-platform qt:offscreen qt:-style qt:fusion "},

        {{"--frobnicate"}, Words::None, "prog: unknown option '--frobnicate'; see prog --help"},
        {{"--frobnicate=1"}, Words::None, "prog: unknown option '--frobnicate'; see prog --help"},
        {{"-x"}, Words::Any, "prog: unknown option '-x'; see prog --help"},
        {{"--x"}, Words::AnyWithOneDash, "prog: unknown option '--x'; see prog --help"},
        {{"--db"}, Words::None, "prog: --db needs a value; see prog --help"},
        {{"--json=yes"}, Words::None, "prog: --json takes no value; see prog --help"},
        {{"--help=1"}, Words::None, "prog: --help takes no value; see prog --help"},
        {{"stray"}, Words::None, "prog: unexpected argument 'stray'; see prog --help"},
        {{"--", "-h"}, Words::None, "prog: unexpected argument '-h'; see prog --help"},
    };
    for (const Case& c : cases)
    {
        // Parse starts reading at index 1, so the list needs a program name in front or the first
        // argument would be skipped.
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<OptionRule> rules{{"--db", true}, {"--set", true}, {"--json", false}};
        // The toolkit's rules are accepted in all rows, which is what lets "--style=fusion" match
        // "-style".
        for (const OptionRule& qt : CCommandLine::ToolkitOptions())
            rules.push_back(qt);
        CCommandLine line("prog", rules, c.words);
        const bool parsed = line.Parse(static_cast<int>(argv.size()), argv.data());
        std::string joined;
        for (const char* arg : c.args)
            joined += std::string(arg) + " ";
        // Names the arguments in a failure message, since the checks below are the same lines for
        // all rows.
        SCOPED_TRACE(joined);
        EXPECT_EQ(parsed ? Describe(line) : line.ErrorLine(), c.expect);
        // rfind with position 0 can match only at the start. It gives 0 for an expected error line
        // and npos otherwise, so the comparison is true exactly when the parse should succeed.
        EXPECT_EQ(parsed, c.expect.rfind("prog: ", 0) != 0);
    }
}

TEST(CommandLine, TheLastValueWinsAndAProgramsOwnCheckSpeaksLikeTheParser)
{
    // The option appears once in each form, separate and inline, so both feed the same list and
    // the later "2" must win.
    const char* argv[] = {"castellan", "--port", "1", "--port=2"};
    CCommandLine line("castellan", {{"--port", true}, {"--headless", false}});
    ASSERT_TRUE(line.Parse(4, argv));
    ASSERT_NE(line.Value("--port"), nullptr);
    EXPECT_EQ(*line.Value("--port"), "2");
    // A declared option that was not given yields null, which tells it apart from a switch that
    // was given and has an empty value.
    EXPECT_EQ(line.Value("--headless"), nullptr);
    EXPECT_FALSE(line.Has("--headless"));
    EXPECT_EQ(line.UsageLine("--port 'x' is not a port number"),
              "castellan: --port 'x' is not a port number; see castellan --help");
}
} // namespace
