/*
 * Fills a CBailiffSettings from an ini file and then from command-line options, and checks the
 * result as a whole. Set looks a key up among the ranged integers, then among the settings with a
 * parser of their own, then among the per-RunID limits, and changes a field only once its value
 * has parsed. LoadFile drops Set's refusals, so a bad value there leaves the field as it was,
 * whereas CBailiffCommandLine::Parse turns the first refusal into exit status 2. Rules that tie
 * settings together are left to Validate, which the caller runs after Parse.
 */
#include "Bailiff/Core/BailiffSettings.h"

#include <filesystem>

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "BaseLibrary/Utility/Ini/IniFile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace
{
// One row of the integer table: the key, the field it sets as a pointer to member, and the bounds,
// both inclusive. As the bounds are int, a long long that lies between them narrows without loss.
struct IntSetting
{
    const char* key;
    int CBailiffSettings::*member;
    int min;
    int max;
};

// A new integer setting needs a row here and, to be read from the setup file, its key in
// LoadFile's list as well.
const IntSetting IntSettings[] = {
    {"StatusIntervalMs", &CBailiffSettings::statusIntervalMs, 100, 600000},
    {"UserCountRefreshMs", &CBailiffSettings::userCountRefreshMs, 100, 3600000},
    {"QuitGraceMs", &CBailiffSettings::quitGraceMs, 0, 3600000},
    {"ReconnectMinMs", &CBailiffSettings::reconnectMinMs, 10, 3600000},
    {"ReconnectMaxMs", &CBailiffSettings::reconnectMaxMs, 10, 3600000},
    {"ConnectTimeoutMs", &CBailiffSettings::connectTimeoutMs, 100, 60000},
    {"BlockedAfterMs", &CBailiffSettings::blockedAfterMs, 1000, 3600000},
    {"RestartLimit", &CBailiffSettings::restartLimit, 0, 1000},
    {"RestartBackoffMs", &CBailiffSettings::restartBackoffMs, 0, 3600000},
    {"RestartBackoffMaxMs", &CBailiffSettings::restartBackoffMaxMs, 0, 3600000},
    {"RestartStableMs", &CBailiffSettings::restartStableMs, 0, 86400000},
    {"OrphanStopAfterMs", &CBailiffSettings::orphanStopAfterMs, 0, 86400000},
    {"SampleIntervalMs", &CBailiffSettings::sampleIntervalMs, 0, 600000},
    {"OutputKeep", &CBailiffSettings::outputKeep, 0, 100},
};

// "512M", "2G", "65536": bytes with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, long long min, long long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 10 only, unlike ParseWhole: "0x10" stops at the x and is refused.
    const long long value = std::strtoll(text.c_str(), &end, 10);
    long long unit = 1;
    if (*end == 'k' || *end == 'K')
        unit = 1024;
    else if (*end == 'm' || *end == 'M')
        unit = 1024 * 1024;
    else if (*end == 'g' || *end == 'G')
        unit = 1024LL * 1024 * 1024;
    // Steps over the suffix so that the end test below allows nothing after it: "512M" passes,
    // "512MB" does not.
    if (unit != 1)
        ++end;
    // The value is held against 2^50 divided by the unit before it is multiplied, so the product
    // cannot overflow; with G the largest number is 1048576. A bare "M" reads as 0 and is refused
    // only by min, so callers must pass a min above 0.
    if (errno != 0 || *end != '\0' || end == text.c_str() || value < 0 || value > (1LL << 50) / unit ||
        value * unit < min)
        return false;
    out = value * unit;
    return true;
}

// "MemoryMax.12": the key's name and its RunID; false for a key without one.
bool SplitRunIDKey(const std::string& key, std::string& name, std::uint32_t& runID)
{
    const std::size_t dot = key.find('.');
    // Only digits may follow the first dot, so "MemoryMax." and "MemoryMax.1.2" are refused. Ten
    // digits at most keep strtoull from overflowing.
    if (dot == std::string::npos || dot + 1 >= key.size() ||
        key.find_first_not_of("0123456789", dot + 1) != std::string::npos || key.size() - dot - 1 > 10)
        return false;
    const unsigned long long id = std::strtoull(key.c_str() + dot + 1, nullptr, 10);
    // Ten digits can still exceed 32 bits, as 4294967296 does, and would wrap to RunID 0 without
    // this test.
    if (id > UINT32_MAX)
        return false;
    name = key.substr(0, dot);
    runID = static_cast<std::uint32_t>(id);
    return true;
}

bool ParseWhole(const std::string& text, long long min, long long max, long long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x08" is 8, and a leading zero means octal, so "010" is 8
    // too.
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

// Leaves out untouched when the text is no known word, so callers can pass the setting's own
// field.
bool ParseBool(const std::string& text, bool& out)
{
    if (text == "1" || strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0)
        out = true;
    else if (text == "0" || strcasecmp(text.c_str(), "false") == 0 || strcasecmp(text.c_str(), "no") == 0)
        out = false;
    else
        return false;
    return true;
}

// inet_pton wants all four decimal parts, so host names, "10.1" and the empty string are refused.
// Callers that allow an empty address must test for it first.
bool IsDotted(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Sets the limit `name` (MemoryMax, CpuQuota or ProcessMax) of runID from value. False when name
// is no limit's; else why is the reason value is refused, or nullptr when the limit is set.
bool SetLimit(std::map<std::uint32_t, CRunLimits>& limits, std::uint32_t runID, const std::string& name,
              const std::string& value, const char*& why)
{
    long long parsed = 0;
    why = nullptr;
    if (strcasecmp(name.c_str(), "MemoryMax") == 0)
    {
        // limits[runID] creates the entry when there is none, so it is used only after the value
        // has parsed. A refused value thus leaves no entry behind, and the kinds of limit set for
        // one RunID share one.
        if (!ParseSize(value, 1024 * 1024, parsed))
            why = "expected a size of at least 1M (bytes, or with K, M or G)";
        else
            limits[runID].memoryMaxBytes = static_cast<std::uint64_t>(parsed);
        return true;
    }
    if (strcasecmp(name.c_str(), "CpuQuota") == 0)
    {
        // A copy, so that one trailing percent sign can be dropped: "150%" becomes 150, one and a
        // half cores.
        std::string number = value;
        if (!number.empty() && number.back() == '%')
            number.pop_back();
        if (!ParseWhole(number, 1, 100000, parsed))
            why = "expected a percentage of one core from 1 to 100000";
        else
            limits[runID].cpuQuotaPercent = static_cast<unsigned>(parsed);
        return true;
    }
    if (strcasecmp(name.c_str(), "ProcessMax") == 0)
    {
        if (!ParseWhole(value, 1, 4194304, parsed))
            why = "expected a process count from 1 to 4194304";
        else
            limits[runID].processMax = static_cast<unsigned>(parsed);
        return true;
    }
    // Tells Set that the name is no limit, so that the key is reported as unknown.
    return false;
}

// The value of Restart: "all", "none" (or empty), or RunIDs separated by commas.
bool ParseRestart(const std::string& value, bool& all, std::set<std::uint32_t>& ids)
{
    // Neither all nor ids is reset here, so the caller passes false and an empty set. On failure
    // ids may hold the numbers read so far: "1,x" inserts 1 and then returns false.
    if (strcasecmp(value.c_str(), "all") == 0)
    {
        all = true;
        return true;
    }
    if (strcasecmp(value.c_str(), "none") == 0 || value.empty())
        return true;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing comma is caught. For "4," start becomes 2, the
    // size, and the empty piece is refused; for "4,7" it ends at 4, past the size of 3.
    while (start <= value.size())
    {
        // Without a further comma find returns npos, which min turns into the end of the text.
        const std::size_t comma = std::min(value.find(',', start), value.size());
        long long id = 0;
        if (!ParseWhole(value.substr(start, comma - start), 0, UINT32_MAX, id))
            return false;
        ids.insert(static_cast<std::uint32_t>(id));
        start = comma + 1;
    }
    return true;
}

// The settings that are no plain whole number: each takes the value, or says why it does not.
struct TextSetting
{
    const char* key;
    const char* (*apply)(CBailiffSettings& settings, const std::string& value);   // nullptr: set
};

// The lambdas capture nothing and so convert to plain function pointers. Each one that checks its
// value does so before it stores anything.
const TextSetting TextSettings[] = {
    {"CastellanIP",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         if (!IsDotted(value))
             return "expected a dotted IPv4 address";
         s.castellanIP = value;
         return nullptr;
     }},
    {"CastellanPort",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         long long parsed = 0;
         if (!ParseWhole(value, 1, 65535, parsed))
             return "expected a port from 1 to 65535";
         s.castellanPort = static_cast<unsigned short>(parsed);
         return nullptr;
     }},
    {"BindAddress",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         // Empty is let through, so --set BindAddress= can undo an address from the file.
         if (!value.empty() && !IsDotted(value))
             return "expected a dotted IPv4 address";
         s.bindAddress = value;
         return nullptr;
     }},
    {"UnreportedConnectionFlags",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         long long parsed = 0;
         if (!ParseWhole(value, 0, UINT32_MAX, parsed))
             return "expected a number (0x.. for hexadecimal)";
         s.unreportedConnectionFlags = static_cast<std::uint32_t>(parsed);
         return nullptr;
     }},
    {"CgroupRoot",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         // Emptiness is tested before value[0] is read. "off" must be in lower case, because
         // CgroupsOff compares it exactly.
         if (!value.empty() && value != "off" && value[0] != '/')
             return "expected an absolute directory of the cgroup v2 hierarchy, or off";
         s.cgroupRoot = value;
         return nullptr;
     }},
    {"OutputMaxBytes",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         long long parsed = 0;
         if (!ParseSize(value, 65536, parsed))
             return "expected a size of at least 64K (bytes, or with K, M or G)";
         s.outputMaxBytes = parsed;
         return nullptr;
     }},
    {"StopChildrenOnExit",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         return ParseBool(value, s.stopChildrenOnExit) ? nullptr : "expected 1 or 0";
     }},
    {"TLS",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         return ParseBool(value, s.tls) ? nullptr : "expected 1 or 0";
     }},
    {"CAFile", [](CBailiffSettings& s, const std::string& value) -> const char* { return s.caFile = value, nullptr; }},
    {"CastellanFingerprint",
     [](CBailiffSettings& s, const std::string& value) -> const char* { return s.castellanFingerprint = value, nullptr; }},
    {"CertFile", [](CBailiffSettings& s, const std::string& value) -> const char* { return s.certFile = value, nullptr; }},
    {"KeyFile", [](CBailiffSettings& s, const std::string& value) -> const char* { return s.keyFile = value, nullptr; }},
    {"Restart",
     [](CBailiffSettings& s, const std::string& value) -> const char* {
         // Parsed into locals and then stored together, so a bad list changes nothing and a good
         // one replaces the earlier choice: Restart=5 after Restart=all leaves only RunID 5.
         std::set<std::uint32_t> ids;
         bool all = false;
         if (!ParseRestart(value, all, ids))
             return "expected all, none or RunIDs separated by commas";
         s.restartAll = all;
         s.restartRunIDs = std::move(ids);
         return nullptr;
     }},
};
} // namespace

void CBailiffSettings::LoadFile(const std::string& path)
{
    CIniFile file;
    if (!file.Load(path.c_str()))
        return;
    // Keys registrar writes: a bad value there means the default, as with every setup file.
    char ip[260] = {};
    // A file without this key empties castellanIP rather than keeping an earlier value. The text
    // is stored as it stands; Validate checks its form later.
    file.GetString(Section, "CastellanIP", "", ip, sizeof(ip));
    castellanIP = ip;
    const int port = file.GetInt(Section, "CastellanPort", DefaultCastellanPort);
    // Out of range means the default, not an error: 70000 gives 10117.
    castellanPort = port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : DefaultCastellanPort;
    // The agent's own keys: the same rules as on the command line.
    const char* own[] = {"BindAddress",    "StatusIntervalMs",    "UserCountRefreshMs", "QuitGraceMs",         "ReconnectMinMs",
                         "ReconnectMaxMs", "ConnectTimeoutMs",    "BlockedAfterMs",      "UnreportedConnectionFlags",
                         "Restart",        "RestartLimit",        "RestartBackoffMs",    "RestartBackoffMaxMs",
                         "RestartStableMs", "OrphanStopAfterMs",  "StopChildrenOnExit",  "CgroupRoot",
                         "SampleIntervalMs", "OutputMaxBytes",    "OutputKeep",          "TLS",
                         "CAFile",         "CastellanFingerprint", "CertFile",          "KeyFile"};
    // A key that is not in this list is not picked up by this loop, even if --set accepts it.
    for (const char* key : own)
    {
        // Null when the key is absent. An empty value is skipped as well, so "Restart=" in the
        // file keeps the default.
        const std::string* value = file.Find(Section, key);
        std::string ignored;
        if (value != nullptr && !value->empty())
            (void)Set(key, *value, &ignored);
    }
    // The TLS files beside the setup file, wherever the agent runs.
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    // CAFile=ca.pem in conf/agent.ini becomes conf/ca.pem. This runs before the options are
    // applied, so a relative path given with --set stays relative to the working directory. The
    // loop's file hides the ini file only within the loop.
    for (std::string* file : {&caFile, &certFile, &keyFile})
        if (!file->empty() && (*file)[0] != '/')
            *file = (directory / *file).string();
    // The limits, one key per RunID and kind.
    for (const std::string& key : file.Keys(Section))
    {
        std::string name;
        std::uint32_t runID = 0;
        const std::string* value = file.Find(Section, key.c_str());
        std::string ignored;
        // The split serves only as a filter here; Set gets the whole key and splits it again. A
        // numbered key of an unknown kind passes the filter and is then refused without a message.
        if (SplitRunIDKey(key, name, runID) && value != nullptr && !value->empty())
            (void)Set(key, *value, &ignored);
    }
}

// Keys are matched without regard to case. error may be null, and it is left alone on success, so
// a caller can tell failure by a text that was empty before.
bool CBailiffSettings::Set(const std::string& key, const std::string& value, std::string* error)
{
    // Returns false in each case, so that a refusal can be reported and returned in one
    // expression.
    auto fail = [&](const char* why) {
        if (error != nullptr)
            *error = "setting " + key + "=" + value + ": " + why;
        return false;
    };
    for (const IntSetting& s : IntSettings)
    {
        if (strcasecmp(key.c_str(), s.key) != 0)
            continue;
        long long parsed = 0;
        // The message is a temporary string that lives until fail returns, and fail copies it into
        // *error.
        if (!ParseWhole(value, s.min, s.max, parsed))
            return fail(("expected a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max)).c_str());
        this->*s.member = static_cast<int>(parsed);
        return true;
    }
    for (const TextSetting& s : TextSettings)
        if (strcasecmp(key.c_str(), s.key) == 0)
        {
            const char* why = s.apply(*this, value);
            // A null why is success; otherwise the right-hand side writes the message and yields
            // false.
            return why == nullptr || fail(why);
        }
    std::string limitName;
    std::uint32_t limitRunID = 0;
    const char* why = nullptr;
    // Both must hold: a key with a numeric RunID, and a name that SetLimit knows. Something like
    // Other.3 falls through to the unknown setting below.
    if (SplitRunIDKey(key, limitName, limitRunID) && SetLimit(limits, limitRunID, limitName, value, why))
        return why == nullptr || fail(why);
    return fail("unknown setting");
}

// Returns the first problem found, so a second one shows only after the first is cured.
std::string CBailiffSettings::Validate() const
{
    if (castellanIP.empty())
        return "no castellan address: set CastellanIP in section Bailiff of the setup file or give --castellan ADDRESS:PORT";
    // Needed although Set checks the address, because LoadFile stores the file's text unchecked.
    if (!IsDotted(castellanIP))
        return "CastellanIP \"" + castellanIP + "\" is not a dotted IPv4 address";
    // Checked here and not in Set, since the two keys may arrive in either order and one may be
    // out of step until the other is read. Equal values are allowed.
    if (reconnectMaxMs < reconnectMinMs)
        return "ReconnectMaxMs is below ReconnectMinMs";
    // The two tests for empty are equal when both are given or neither is, and both cases are
    // refused.
    if (tls && caFile.empty() == castellanFingerprint.empty())
        return "TLS=1 needs either CAFile (the farm CA) or CastellanFingerprint (SHA256:...) to check castellan by, not both "
               "and not neither";
    // Unequal means that exactly one of the pair is given.
    if (certFile.empty() != keyFile.empty())
        return "CertFile and KeyFile go together";
    return std::string();
}

// The default file name, the port and the keys are written out in this text, so a change to the
// constants or tables must be made here too.
const char* CBailiffCommandLine::Usage()
{
    return "usage: bailiff [--config FILE] [--castellan ADDRESS:PORT] [--bind ADDRESS] [--set KEY=VALUE]...\n"
           "       bailiff -h | --help | --version\n"
           "The agent of one game machine: connects to castellan's agent port, starts and stops the\n"
           "machine's server processes as the operators command and reports their state.\n"
           "  --config FILE            setup file (default ./RegistrarClient.ini, section Bailiff:\n"
           "                           CastellanIP, CastellanPort (10117) and the keys below)\n"
           "  --castellan ADDRESS:PORT castellan's agent listener, instead of the setup file's\n"
           "  --bind ADDRESS           source address of the connection (castellan knows a machine\n"
           "                           by it)\n"
           "  --set KEY=VALUE          one setting, as in the file: StatusIntervalMs,\n"
           "                           UserCountRefreshMs, QuitGraceMs,\n"
           "                           ReconnectMinMs, ReconnectMaxMs, ConnectTimeoutMs, BlockedAfterMs,\n"
           "                           UnreportedConnectionFlags, Restart (all|none|RunID,...),\n"
           "                           RestartLimit, RestartBackoffMs, RestartBackoffMaxMs,\n"
           "                           RestartStableMs, OrphanStopAfterMs, StopChildrenOnExit (0|1),\n"
           "                           CgroupRoot (directory|off), SampleIntervalMs, OutputMaxBytes,\n"
           "                           OutputKeep, and per RunID MemoryMax.<RunID> (512M),\n"
           "                           CpuQuota.<RunID> (150 = 1.5 cores), ProcessMax.<RunID>;\n"
           "                           TLS (0|1) with CAFile or CastellanFingerprint (SHA256:...),\n"
           "                           CertFile and KeyFile (the agent's certificate and key)\n"
           "Server processes meet the agent at $ZIR_RUNTIME_DIR/Bailiff.sock. SIGTERM or SIGINT stops\n"
           "the agent in order; its servers keep running unless StopChildrenOnExit=1.\n"
           "An option's value may also follow '=' (--config=FILE); '--' ends the options.\n";
}

// error must not be null: unlike Set, Parse writes through it without a test.
int CBailiffCommandLine::Parse(int argc, char** argv, CBailiffSettings& settings, std::string* error)
{
    CCommandLine line("bailiff", {{"--config", true}, {"--castellan", true}, {"--bind", true}, {"--set", true}});
    if (!line.Parse(argc, argv))
    {
        *error = line.ErrorLine();
        return 2;
    }
    help = line.Help();
    version = line.Version();
    // Returns before the setup file is read, so settings stay as the caller passed them.
    if (help || version)
        return 0;
    // The file first (it may be named anywhere on the line), then the options over it.
    if (const std::string* file = line.Value("--config"))
        configFile = *file;
    settings.LoadFile(configFile);
    std::string problem;
    for (const CCommandLine::Option& option : line.Options())
    {
        const std::string& value = option.value;
        if (option.name == "--castellan")
        {
            const std::size_t colon = value.rfind(':');
            if (colon == std::string::npos)
                problem = "--castellan " + value + ": expected ADDRESS:PORT";
            else if (settings.Set("CastellanIP", value.substr(0, colon), &problem))
                static_cast<void>(settings.Set("CastellanPort", value.substr(colon + 1), &problem));
        }
        else if (option.name == "--bind")
            static_cast<void>(settings.Set("BindAddress", value, &problem));
        else if (option.name == "--set")
        {
            // Splits at the first equals sign, so the value may itself contain one.
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos)
                problem = "--set " + value + ": expected KEY=VALUE";
            else
                static_cast<void>(settings.Set(value.substr(0, equals), value.substr(equals + 1), &problem));
        }
        // problem starts empty and is filled only by a failure, which is why the results of Set
        // can be dropped above. Options before the bad one have already been applied to settings.
        if (!problem.empty())
        {
            *error = line.UsageLine(problem);
            return 2;
        }
    }
    // 0 means that the line was well formed, not that the settings are complete: a missing
    // castellan address is found only by Validate.
    return 0;
}
