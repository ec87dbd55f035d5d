/*
 * Splits a program's arguments into its own options, plain words and options for the desktop
 * toolkit. Parse looks each option up in the rules through Find and files it in m_options or
 * m_toolkit, or sets the help or version flag. The first mistake goes through Fail, which stores
 * the message and makes Parse return false. Has and Value then answer from what Parse stored.
 */
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

CCommandLine::CCommandLine(std::string program, std::vector<OptionRule> options, WordRule words)
    : m_program(std::move(program)), m_rules(std::move(options)), m_wordRule(words)
{
    // The rules hold string_views, so the names the caller passes must outlive this object, as
    // string literals do.
    m_rules.push_back({"--help", false});
    m_rules.push_back({"--version", false});
}

const OptionRule* CCommandLine::Find(std::string_view name) const
{
    for (const OptionRule& rule : m_rules)
        if (rule.name == name)
            return &rule;
    return nullptr;
}

bool CCommandLine::Fail(std::string_view what)
{
    m_error = UsageLine(what);
    return false;
}

std::string CCommandLine::UsageLine(std::string_view what) const
{
    return m_program + ": " + std::string(what) + "; see " + m_program + " --help";
}

bool CCommandLine::Parse(int argc, const char* const* argv)
{
    bool onlyWords = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        // An empty argument and a lone "-" are too short to be options and count as words.
        if (onlyWords || arg.size() < 2 || arg[0] != '-')
        {
            if (m_wordRule == WordRule::None)
                return Fail("unexpected argument '" + std::string(arg) + "'");
            m_words.emplace_back(arg);
            continue;
        }
        if (arg == "--")
        {
            onlyWords = true;
            continue;
        }
        std::string_view name = arg;
        std::string_view inlineValue;
        bool hasInlineValue = false;
        // The first '=' splits, so "--set=K=V" gives the name "--set" and the value "K=V".
        if (const std::size_t equals = arg.find('='); equals != std::string_view::npos)
        {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
            hasInlineValue = true;
        }
        if (name == "-h")
            name = "--help";
        const OptionRule* rule = Find(name);
        // The toolkit's options are also accepted with two dashes, as the toolkit itself does.
        if (rule == nullptr && name.starts_with("--"))
            if (const OptionRule* single = Find(name.substr(1)); single != nullptr && single->name[1] != '-')
                rule = single;
        // The whole argument is kept as the word, including anything after an '='. Declared
        // options were matched above and do not reach this point as words.
        if (rule == nullptr && m_wordRule == WordRule::AnyWithOneDash && arg[1] != '-')
        {
            m_words.emplace_back(arg);
            continue;
        }
        if (rule == nullptr)
            return Fail("unknown option '" + std::string(name) + "'");
        if (!rule->takesValue && hasInlineValue)
            return Fail(std::string(rule->name) + " takes no value");
        std::string value;
        if (rule->takesValue)
        {
            // The flag, not the text, decides: "--db=" has an empty value, while "--db" takes the
            // next argument. Advancing i keeps that argument from being read again as an option or
            // word.
            if (hasInlineValue)
                value = inlineValue;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return Fail(std::string(rule->name) + " needs a value");
        }
        if (rule->name == "--help")
            m_help = true;
        else if (rule->name == "--version")
            m_version = true;
        else if (rule->name[1] != '-')
        {
            // Name and value become separate entries under the declared name, so "--style=fusion"
            // is handed on as "-style", "fusion".
            m_toolkit.emplace_back(rule->name);
            if (rule->takesValue)
                m_toolkit.push_back(std::move(value));
        }
        else
            m_options.push_back({std::string(rule->name), std::move(value)});
    }
    return true;
}

bool CCommandLine::Has(std::string_view name) const
{
    if (name == "--help")
        return m_help;
    if (name == "--version")
        return m_version;
    // Toolkit options were filed in m_toolkit, so asking for one here gives false even when it was
    // given.
    for (const Option& option : m_options)
        if (option.name == name)
            return true;
    return false;
}

const std::string* CCommandLine::Value(std::string_view name) const
{
    // The loop runs to the end instead of stopping at a match, which makes the last occurrence
    // win. The pointer refers into m_options and a further Parse may invalidate it.
    const std::string* found = nullptr;
    for (const Option& option : m_options)
        if (option.name == name)
            found = &option.value;
    return found;
}

std::vector<OptionRule> CCommandLine::ToolkitOptions()
{
    return {{"-platform", true},      {"-platformpluginpath", true}, {"-platformtheme", true},
            {"-plugin", true},        {"-qwindowgeometry", true},    {"-qwindowicon", true},
            {"-qwindowtitle", true},  {"-reverse", false},           {"-session", true},
            {"-display", true},       {"-geometry", true},           {"-style", true},
            {"-stylesheet", true},    {"-widgetcount", false},       {"-nograb", false},
            {"-dograb", false},       {"-sync", false}};
}

void ExitBeforeStart(int status)
{
    // _Exit is not required to flush the stdio streams, so a help text or error line still in a
    // buffer could be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
