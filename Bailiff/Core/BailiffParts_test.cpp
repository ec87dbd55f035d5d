// The agent's pieces that need no processes: splitting a run option into arguments, the
// settings from the setup file and the command line, and the link's reconnect schedule.

#include "Bailiff/Core/ArgumentSplit.h"
#include "Bailiff/Core/BailiffSettings.h"
#include "Bailiff/Core/CastellanLink.h"

#include "TestSupport/LoopbackNet.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestClock.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace
{
using Words = std::vector<std::string>;

// Runs Parse on words as if they had been typed after the program name and returns its exit
// status. words is taken by value so that the argv pointers refer to strings that live until Parse
// returns. Unless --config is given, Parse also loads ./RegistrarClient.ini from the working
// directory.
int ParseLine(std::vector<std::string> words, CBailiffSettings& settings, std::string* error,
              CBailiffCommandLine* line = nullptr)
{
    // Inserted before argv is built, because the insertion may move the strings and leave earlier
    // pointers dangling.
    words.insert(words.begin(), "bailiff");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    CBailiffCommandLine local;
    return (line ? *line : local).Parse(static_cast<int>(argv.size()), argv.data(), settings, error);
}
} // namespace

TEST(ArgumentSplit, WordsQuotesAndShellTextThatStaysLiteral)
{
    struct Case
    {
        const char* option;
        Words words;
    };
    // Blank text gives no words, while an empty pair of quotes gives an empty one. Quoted text
    // joins what touches it, and a backslash escapes a quote except within single quotes, where it
    // stays as it is.
    const Case cases[] = {
        {"", {}},
        {"  \t\r\n ", {}},
        {"-G 1  -C\t2\r\n-Z 3", {"-G", "1", "-C", "2", "-Z", "3"}},
        {"\"two words\" 'single quoted' mixed\"quote\"d", {"two words", "single quoted", "mixedquoted"}},
        {"\"\" ''", {"", ""}},
        {"; rm -rf x", {";", "rm", "-rf", "x"}},
        {"$(touch pwned) `id` $HOME * ~ a|b c>d e&&f", {"$(touch", "pwned)", "`id`", "$HOME", "*", "~", "a|b", "c>d", "e&&f"}},
        {R"(say \"hi\" "a \"b\" c" 'no \escape' back\\slash)", {"say", "\"hi\"", "a \"b\" c", "no \\escape", "back\\slash"}},
        {R"(it\'s)", {"it's"}},
    };
    for (const Case& c : cases)
    {
        Words out;
        EXPECT_TRUE(BailiffArgs::Split(c.option, out)) << c.option;
        EXPECT_EQ(out, c.words) << c.option;
    }
    // The last text closes its first pair and leaves only the second open, so counting on one
    // closed pair is not enough.
    for (const char* unclosed : {"-G \"1", "'abc", "a \"b\" \"c"})
    {
        Words out;
        std::string error;
        EXPECT_FALSE(BailiffArgs::Split(unclosed, out, &error)) << unclosed;
        EXPECT_NE(error.find("unclosed"), std::string::npos);
    }
}

TEST(BailiffSettings, SetupFileDefaultsAndTheCommandLineOverIt)
{
    ZirTest::TempDir dir;
    CBailiffSettings defaults;
    defaults.LoadFile(dir.File("missing.ini"));
    EXPECT_EQ(defaults.castellanIP, "");
    EXPECT_EQ(defaults.castellanPort, 10117);
    EXPECT_NE(defaults.Validate(), "") << "no castellan address is an error, not a guess";
    EXPECT_FALSE(defaults.RestartsRunID(1));
    EXPECT_FALSE(defaults.stopChildrenOnExit);

    // As registrar writes it, with the agent's own keys beside; a bad value there keeps the default.
    ZirTest::WriteFile(dir.File("RegistrarClient.ini"),
                       "[Bailiff]\r\nCastellanIP=10.0.0.1\r\nCastellanPort=20117\r\nQuitGraceMs=250\r\n"
                       "Restart=4,7\r\nStatusIntervalMs=fast\r\nMemoryMax.7=512M\r\nCpuQuota.7=150%\r\n"
                       "ProcessMax.9=64\r\nMemoryMax.8=lots\r\nOutputMaxBytes=1G\r\nCgroupRoot=off\r\n");
    CBailiffSettings settings;
    std::string error;
    ASSERT_EQ(ParseLine({"--config", dir.File("RegistrarClient.ini")}, settings, &error), 0) << error;
    EXPECT_EQ(settings.castellanIP, "10.0.0.1");
    EXPECT_EQ(settings.castellanPort, 20117);
    EXPECT_EQ(settings.quitGraceMs, 250);
    // "fast" is refused by Set, whose result LoadFile drops, so the field still equals that of a
    // fresh object and the parse above still returned 0.
    EXPECT_EQ(settings.statusIntervalMs, CBailiffSettings().statusIntervalMs);
    EXPECT_TRUE(settings.RestartsRunID(4) && settings.RestartsRunID(7) && !settings.RestartsRunID(5));
    // Limits by RunID; a bad one is no limit.
    EXPECT_EQ(settings.LimitsOf(7).memoryMaxBytes, 512ull << 20);
    // The file says "150%"; SetLimit drops the sign before it reads the number.
    EXPECT_EQ(settings.LimitsOf(7).cpuQuotaPercent, 150u);
    EXPECT_EQ(settings.LimitsOf(9).processMax, 64u);
    EXPECT_FALSE(settings.LimitsOf(8).Any());
    EXPECT_EQ(settings.outputMaxBytes, 1LL << 30);
    EXPECT_TRUE(settings.CgroupsOff());
    EXPECT_EQ(settings.Validate(), "");

    CBailiffSettings overridden;
    // --castellan stands before --config here and must still win over the file's address. The
    // lower-case "restart" also shows that keys are matched without regard to case.
    ASSERT_EQ(ParseLine({"--castellan", "127.0.0.1:3000", "--config", dir.File("RegistrarClient.ini"), "--bind",
                         "127.0.0.9", "--set", "restart=all", "--set", "UnreportedConnectionFlags=0x08"},
                        overridden, &error),
              0)
        << error;
    EXPECT_EQ(overridden.castellanIP, "127.0.0.1");
    EXPECT_EQ(overridden.castellanPort, 3000);
    EXPECT_EQ(overridden.bindAddress, "127.0.0.9");
    // No list names 12345, so only restartAll can make this true.
    EXPECT_TRUE(overridden.RestartsRunID(12345));
    EXPECT_EQ(overridden.unreportedConnectionFlags, 0x08u);

    // Usage errors: status 2 and a line that names what is wrong.
    const std::vector<Words> bad = {{"--castellan", "127.0.0.1"},        {"--castellan", "host:10117"},
                                    {"--castellan", "127.0.0.1:70000"}, {"--bind", "eth0"},
                                    {"--set", "QuitGraceMs=-5"},        {"--set", "Colour=blue"},
                                    {"--set", "Restart=1,x"},           {"--frobnicate"},
                                    {"--set", "MemoryMax.1=100"},       {"--set", "CpuQuota.x=50"},
                                    {"--set", "CgroupRoot=relative/dir"}, {"--set", "OutputMaxBytes=10"},
                                    {"--config"}};
    // Some of these fail by range rather than by form: MemoryMax.1=100 is 100 bytes, below 1M, and
    // OutputMaxBytes=10 is below 64K. CpuQuota.x has no numeric RunID and so ends as an unknown
    // setting.
    for (const Words& words : bad)
    {
        CBailiffSettings s;
        // Cleared so that the text of the previous case cannot satisfy the check for a message.
        error.clear();
        EXPECT_EQ(ParseLine(words, s, &error), 2) << words[0];
        EXPECT_FALSE(error.empty());
    }
    CBailiffCommandLine line;
    CBailiffSettings s;
    EXPECT_EQ(ParseLine({"--version"}, s, &error, &line), 0);
    EXPECT_TRUE(line.version);
}

namespace
{
// Counts the link's callbacks so that the test can run passes until one has happened.
class CLinkEvents : public CCastellanLink::IEvents
{
public:
    void OnConnected() override { ++connects; }
    void OnDisconnected() override { ++losses; }
    void OnPacket(const ServerManage::ManagePacket&) override {}
    int connects = 0;
    int losses = 0;
};

// The sockets are real, but the time handed to the link moves only when the test advances the
// clock, so three minutes of retries pass quickly.
TEST(CastellanLink, AfterALossItRetriesWithinASecondThenEveryTwoSecondsForAMinuteThenBacksOff)
{
    ZirTest::CTestClock clock(5000);
    ZirTest::ScopedClock useClock(clock);
    CAgentClock timeLine;
    ZirTest::CTcpReceiver castellan;
    CBailiffSettings settings;
    settings.castellanIP = "127.0.0.1";
    settings.castellanPort = castellan.Port();
    CLinkEvents events;
    CCastellanLink link(settings, events);
    // One loop pass: wait briefly for the socket, then the link's events and timers.
    auto pass = [&] {
        // Built anew on each pass, so that it matches the sockets the link has at that moment.
        std::vector<pollfd> fds;
        link.AddPollFds(fds);
        (void)poll(fds.data(), fds.size(), 20);
        link.HandlePoll(fds, timeLine.Now());
        link.OnTimer(timeLine.Now());
    };
    // At most 100 passes of up to 20 ms in poll, so a connection that never comes fails the test
    // after about two seconds instead of hanging it.
    for (int i = 0; i < 100 && events.connects == 0; ++i)
        pass();
    ASSERT_EQ(events.connects, 1);
    // The receiver must hold the connection too, or DropConnections would have nothing to close.
    ASSERT_TRUE(castellan.WaitFor([](const auto& connections) { return connections.size() == 1; }, 3000));

    // A settled connection is lost (castellan closes it), and castellan stays away.
    clock.Advance(10000);
    castellan.DropConnections();
    for (int i = 0; i < 100 && events.losses == 0; ++i)
        pass();
    ASSERT_EQ(events.losses, 1);
    castellan.Stop();
    const CAgentClock::time_point lostAt = timeLine.Now();
    EXPECT_LE(link.NextDeadline() - lostAt, std::chrono::milliseconds(1000));

    // Each refused attempt schedules the next; the gaps are those of the quick minute, then grow.
    std::vector<std::pair<long long, long long>> gaps; // (ms since the loss, gap in ms)
    while (timeLine.Now() - lostAt < std::chrono::milliseconds(180000))
    {
        const CAgentClock::time_point due = link.NextDeadline();
        ASSERT_NE(due, CAgentClock::time_point::max());
        // Jumps straight to the deadline. A deadline already past would give a negative number,
        // which the unsigned cast would turn into a huge step, hence the floor of 0.
        clock.Advance(static_cast<std::uint32_t>(std::max<long long>(0, (due - timeLine.Now()).count())));
        const CAgentClock::time_point attempt = timeLine.Now();
        // The attempt is under way until the refusal comes back (at most one connect time-out).
        const auto connecting = attempt + std::chrono::milliseconds(settings.connectTimeoutMs);
        pass();
        // The deadline equals due until the attempt starts and connecting while it is pending.
        // Another value means that the refusal has arrived and the next attempt is scheduled.
        for (int i = 0; i < 50 && (link.NextDeadline() == due || link.NextDeadline() == connecting); ++i)
            pass();
        gaps.emplace_back((attempt - lostAt).count(), (link.NextDeadline() - attempt).count());
    }
    // Gaps of about two seconds give some 30 attempts in the first minute, and the slower ones
    // after it carry the count past 30.
    ASSERT_GT(gaps.size(), 30u);
    long long latest = 0;
    for (const auto& [since, gap] : gaps)
    {
        // 2500 is the two-second gap plus a quarter for jitter.
        if (since < 60000)
            EXPECT_LE(gap, 2500) << "at " << since;
        latest = gap;
    }
    EXPECT_GT(latest, 20000) << "the back-off has grown after the first minute";
    // Jitter may lift the longest delay by a quarter: with the default of 30000 the bound is 37500
    // ms.
    EXPECT_LE(latest, settings.reconnectMaxMs * 5 / 4);
}
} // namespace
