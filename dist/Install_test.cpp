// `cmake --install` of this build tree into a temporary prefix: every program that was built is
// installed where an operator looks for it (and nothing else is), each answers --help and
// --version and refuses a wrong option, and the service units and
// menu entries pass the validators of systemd and of the desktop when those are present.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "ZirVersion.h"

namespace
{
namespace fs = std::filesystem;

struct RunResult
{
    int exitCode = -1;
    std::string output; // standard output and error, in that order
    std::string error;
};

// Runs a shell command line for at most 10 s; standard output and error are collected separately.
RunResult RunCommand(const std::string& command, const fs::path& workDir)
{
    const fs::path errFile = workDir / ".stderr";
    RunResult result;
    FILE* pipe = popen(("cd '" + workDir.string() + "' && timeout 10 " + command + " 2>'" + errFile.string() + "'").c_str(),
                       "r");
    if (!pipe)
        return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        result.output.append(chunk, n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    std::stringstream text;
    text << err.rdbuf();
    result.error = text.str();
    fs::remove(errFile);
    return result;
}

bool HaveTool(const char* name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// What a build may install: program, where it goes, and the package documentation it brings.
struct Program
{
    const char* name;
    const char* dir;     // relative to the prefix
    bool desktop;        // menu entry and icons
    const char* package; // share/doc/<package>
};
const Program Programs[] = {
    {"castellan", "bin", false, "zir-castellan"},
    {"bailiff", "bin", false, "zir-bailiff"},
    {"ZIRLOGINSERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"ZIRAUTHSERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"ZIRGAMESERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"ZIRDBAGENTSERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"ZIRUIDSERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"ZIRCHATSERVER", "libexec/zir/demo", false, "zir-demo-servers"},
    {"steward", "bin", true, "zir-desktop"},
    {"registrar", "bin", true, "zir-registrar"},
    {"tallyman", "bin", true, "zir-desktop"},
};

// A service's files beside its program: unit, system user for systemd-sysusers, option file.
struct Service
{
    const char* program;
    const char* package;
};
const Service Services[] = {{"castellan", "zir-castellan"}, {"bailiff", "zir-bailiff"}};

bool HaveManPages()
{
    return fs::exists(fs::path(ZIR_BINARY_DIR) / "man");
}

bool Built(const Program& p)
{
    return fs::exists(fs::path(ZIR_BINARY_DIR) / "bin" / p.name);
}

class InstallTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_prefix = new ZirTest::TempDir();
        const RunResult install = RunCommand(std::string("'") + ZIR_CMAKE_COMMAND + "' --install '" + ZIR_BINARY_DIR +
                                          "' --prefix '" + s_prefix->Path().string() + "'",
                                      s_prefix->Path());
        s_installed = install.exitCode == 0;
        s_installLog = install.output + install.error;
    }
    static void TearDownTestSuite()
    {
        delete s_prefix;
        s_prefix = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_installed) << s_installLog; }

    static fs::path Prefix() { return s_prefix->Path(); }
    static std::set<std::string> InstalledFiles()
    {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Prefix()))
            if (!entry.is_directory())
                files.insert(fs::relative(entry.path(), Prefix()).string());
        return files;
    }
    // A copy of an installed unit whose programs are looked for under the temporary prefix.
    fs::path UnitForVerify(const std::string& name, const fs::path& dir)
    {
        std::ifstream in(Prefix() / "lib/systemd/system" / name);
        std::stringstream text;
        text << in.rdbuf();
        std::string unit = text.str();
        const std::size_t at = unit.find("ExecStart=");
        const std::size_t slash = unit.find("/", at);
        const std::size_t program = unit.find_first_of(" \n", slash);
        const std::string path = unit.substr(slash, program - slash);
        unit.replace(slash, program - slash, (Prefix() / "bin" / fs::path(path).filename()).string());
        const fs::path copy = dir / name;
        std::ofstream(copy) << unit;
        return copy;
    }

    static inline ZirTest::TempDir* s_prefix = nullptr;
    static inline bool s_installed = false;
    static inline std::string s_installLog;
};

TEST_F(InstallTest, TreeHoldsEveryBuiltProgramWithItsFilesAndNothingElse)
{
    const std::set<std::string> files = InstalledFiles();
    std::set<std::string> expected;
    std::set<std::string> packages;
    for (const Program& p : Programs)
    {
        if (!Built(p))
            continue;
        expected.insert(std::string(p.dir) + "/" + p.name);
        packages.insert(p.package);
        if (std::string(p.dir) == "bin" && HaveManPages())
            expected.insert("share/man/man1/" + std::string(p.name) + ".1.gz");
        if (p.desktop)
        {
            expected.insert("share/applications/zir-" + std::string(p.name) + ".desktop");
            expected.insert("share/icons/hicolor/scalable/apps/zir-" + std::string(p.name) + ".svg");
            expected.insert("share/icons/hicolor/48x48/apps/zir-" + std::string(p.name) + ".png");
        }
    }
    ASSERT_TRUE(Built(Programs[0])) << "castellan is always built";
    for (const Service& service : Services)
    {
        if (!packages.count(service.package))
            continue;
        expected.insert("lib/systemd/system/" + std::string(service.program) + ".service");
        expected.insert("lib/sysusers.d/" + std::string(service.package) + ".conf");
        expected.insert("etc/default/" + std::string(service.program));
    }
    // The modules the programs load only for a desktop: castellan's tray and console window,
    // registrar's windows.
    for (const char* module : {"lib/zir/desktop-console.so", "lib/zir/registrar-windows.so"})
        if (fs::exists(fs::path(ZIR_BINARY_DIR) / module))
        {
            expected.insert(module);
            packages.insert("zir-desktop");
        }
    for (const std::string& package : packages)
    {
        for (const char* doc : {"README.md", "copyright", "operations.md", "changelog.Debian.gz"})
            expected.insert("share/doc/" + package + "/" + doc);
    }
    for (const char* doc : {"protocol.md", "database.md", "security.md", "examples/ZirSetupServerGroup.ini"})
        expected.insert(std::string("share/doc/zir-castellan/") + doc);

    for (const std::string& file : expected)
        EXPECT_TRUE(files.count(file)) << "missing: " << file;
    // Everything else must be documentation of one of the packages: no test program, benchmark,
    // probe or library slips into an installation.
    for (const std::string& file : files)
    {
        const bool doc = std::any_of(packages.begin(), packages.end(), [&](const std::string& package) {
            return file.rfind("share/doc/" + package + "/", 0) == 0;
        });
        EXPECT_TRUE(expected.count(file) || doc) << "not expected: " << file;
    }
    for (const Program& p : Programs)
    {
        if (!Built(p))
            continue;
        const fs::perms perms = fs::status(Prefix() / p.dir / p.name).permissions();
        EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << p.name;
    }
}

TEST_F(InstallTest, EveryProgramAnswersHelpAndVersionAndRefusesAWrongOption)
{
    std::string firstBuild;
    for (const Program& p : Programs)
    {
        if (!Built(p))
            continue;
        SCOPED_TRACE(p.name);
        ZirTest::TempDir work;
        const std::string program = "'" + (Prefix() / p.dir / p.name).string() + "'";

        // "<program> <project version>+g<commit>", the same build for all programs.
        const RunResult version = RunCommand(program + " --version", work.Path());
        EXPECT_EQ(version.exitCode, 0) << version.error;
        const std::string prefix = std::string(p.name) + " " + ZIR_PROJECT_VERSION;
        EXPECT_EQ(version.output.rfind(prefix, 0), 0u) << version.output;
        const std::string build = version.output.substr(std::min(version.output.find(' '), version.output.size()));
        if (firstBuild.empty())
            firstBuild = build;
        EXPECT_EQ(build, firstBuild) << "every program of one installation is of one build";

        const RunResult help = RunCommand(program + " --help", work.Path());
        EXPECT_EQ(help.exitCode, 0) << help.error;
        EXPECT_NE(help.output.find("usage: "), std::string::npos) << "help on standard output:\n" << help.output;

        // The demo game servers, started by the agent with a run info's options, pass over
        // options they do not know: they have no wrong option to refuse.
        if (std::string(p.dir) != "bin")
            continue;
        const RunResult wrong = RunCommand(program + " --no-such-option", work.Path());
        EXPECT_NE(wrong.exitCode, 0);
        EXPECT_NE(wrong.error.find("--no-such-option"), std::string::npos) << "the error names the option:\n"
                                                                            << wrong.error;
    }
}

// The management and game machines have no desktop: their programs, registrar's command line
// included, must run without any Qt or X11 library installed.
TEST_F(InstallTest, ProgramsOfMachinesWithoutADesktopLinkNoDesktopLibrary)
{
    ZirTest::TempDir work;
    for (const char* program : {"castellan", "registrar", "bailiff"})
    {
        if (!fs::exists(Prefix() / "bin" / program))
            continue;
        SCOPED_TRACE(program);
        const RunResult ldd = RunCommand("ldd '" + (Prefix() / "bin" / program).string() + "'", work.Path());
        EXPECT_EQ(ldd.exitCode, 0) << ldd.error;
        EXPECT_NE(ldd.output.find("libc.so"), std::string::npos) << ldd.output;
        for (const char* library : {"libQt", "libX11", "libxcb", "libGL"})
            EXPECT_EQ(ldd.output.find(library), std::string::npos) << ldd.output;
    }
}

TEST_F(InstallTest, UnitsAndMenuEntriesPassTheirValidators)
{
    ZirTest::TempDir work;
    bool checked = false;
    if (HaveTool("systemd-analyze"))
    {
        for (const std::string unit : {"castellan.service", "bailiff.service"})
        {
            if (!fs::exists(Prefix() / "lib/systemd/system" / unit))
                continue;
            const RunResult verify = RunCommand("systemd-analyze verify '" + UnitForVerify(unit, work.Path()).string() + "'",
                                         work.Path());
            EXPECT_EQ(verify.exitCode, 0) << unit << ":\n" << verify.output << verify.error;
            EXPECT_EQ(verify.output + verify.error, "") << unit << ": every key understood";
            checked = true;
        }
    }
    if (HaveTool("desktop-file-validate") && fs::exists(Prefix() / "share/applications"))
    {
        const RunResult validate =
            RunCommand("desktop-file-validate '" + (Prefix() / "share/applications").string() + "'/*.desktop", work.Path());
        EXPECT_EQ(validate.exitCode, 0) << validate.output << validate.error;
        EXPECT_EQ(validate.output + validate.error, "");
        checked = true;
    }
    if (!checked)
        GTEST_SKIP() << "neither systemd-analyze nor desktop-file-validate is installed";
}
} // namespace
