#pragma once
// The one way every program of the suite reads its command line, so that an operator meets the
// same grammar everywhere: -h and --help, --version, "--name=value" and "--name value", options
// and words in any order, "--" ends the options (a later word may then begin with a dash), and
// one wording for every mistake. A value-taking option takes the next argument whatever it looks
// like ("--port -1" gives "-1" to check). Used once, on the main thread, before anything starts.

#include <string>
#include <string_view>
#include <vector>

// An option a program accepts. A name with two dashes ("--db") is the program's own; a name with
// one dash ("-platform") belongs to the desktop toolkit, which the program hands it over to (see
// ToolkitArguments). -h stands for --help, which every program accepts, as it does --version.
struct OptionRule
{
    std::string_view name;
    bool takesValue = false;
};

class CCommandLine
{
public:
    struct Option
    {
        std::string name;   // as declared, "--db"
        std::string value;  // empty for a switch
    };

    // What a program takes besides its options.
    enum class WordRule
    {
        None,            // nothing: a word is a mistake
        Any,             // words; one that begins with a dash needs "--" before it
        AnyWithOneDash,  // words, and one beginning with a single dash that is no declared option
                         // is a word too (a game server's option text such as "-group 1")
    };

    // program is the name the messages begin with; options lists what the program accepts
    // besides --help and --version.
    CCommandLine(std::string program, std::vector<OptionRule> options, WordRule words = WordRule::None);

    // Reads argv[1] to argv[argc - 1]. False at the first mistake, with ErrorLine() saying what it
    // is; what was read before stays readable.
    [[nodiscard]] bool Parse(int argc, const char* const* argv);

    bool Help() const { return m_help; }
    bool Version() const { return m_version; }
    // Every option given, in order (without --help, --version and the toolkit's options).
    const std::vector<Option>& Options() const { return m_options; }
    // The arguments that are no option, in order.
    const std::vector<std::string>& Words() const { return m_words; }
    bool Has(std::string_view name) const;
    // The value of the last occurrence of name, or null when it was not given.
    const std::string* Value(std::string_view name) const;
    // The toolkit's options with their values, ready to follow argv[0] in the toolkit's argv.
    const std::vector<std::string>& ToolkitArguments() const { return m_toolkit; }

    // "castellan: unknown option '--x'; see castellan --help": the line to print for a failed Parse.
    const std::string& ErrorLine() const { return m_error; }
    // A mistake the program itself found in a value, worded like the parser's own:
    // UsageLine("--port 'x' is not a port number") gives "castellan: --port 'x' is not a port
    // number; see castellan --help".
    std::string UsageLine(std::string_view what) const;

    // The options the desktop toolkit reads itself, for the desktop programs to accept.
    static std::vector<OptionRule> ToolkitOptions();

private:
    const OptionRule* Find(std::string_view name) const;
    bool Fail(std::string_view what);

    // Constant after construction.
    std::string m_program;
    std::vector<OptionRule> m_rules;
    WordRule m_wordRule;

    // What Parse found.
    bool m_help = false;
    bool m_version = false;
    std::vector<Option> m_options;
    std::vector<std::string> m_words;
    std::vector<std::string> m_toolkit;
    std::string m_error;
};

// Ends the program before any of its parts ran (after --help, --version or a usage error):
// standard output and error are flushed and the global objects' destructors skipped, so that the
// logs leave no log directory with their closing entries behind.
[[noreturn]] void ExitBeforeStart(int status);
