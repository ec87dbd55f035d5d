// steward's windows (offscreen) against a castellan that does not behave, on loopback only: the
// console's resident memory, whether it lets go of a flooding peer, and how long its window is
// held at a time (a 10 ms timer of the window's own is timed beside the network passes).
//
//   zir_hostile_console --dir D [--seconds 20]
//
// Rows: flood (the stand-in castellan writes user-count packets as fast as the console takes
// them), bombs (packets that unwrap to 16,000 bytes each), logins (50,000 logged-in operators arrive as 500 CMD_USER_LOGIN packets of 100 records).

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManageLibrary/Network/Dispatch/ManagePacket.h"
#include "ManageLibrary/Setup/ServerID.h"
#include "Steward/App/MainFrame.h"
#include "Steward/App/StewardEvents.h"
#include "Steward/Core/StewardApp.h"
#include "TestSupport/LoopbackNet.h"
#include "TestSupport/TestFarm.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

namespace
{
using namespace ServerManage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The double representation keeps the part below a millisecond, which a plain cast to whole
// milliseconds would cut off.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory of this process in KB, taken from the VmRSS line of the proc status file. The
// number is read from behind the six characters of the label, and atol skips the blanks and stops
// at the unit. Without such a line the result is -1.
long OwnRssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The packet is built in plain form first and encrypted in place as the last step, because the
// wrap works on the finished bytes: ManagePacket, then ProcessInfoData, then one UserCountEntry.
std::string UserCountPacket(std::uint32_t runID, std::uint32_t users)
{
    std::string data(sizeof(ProcessInfoData) + sizeof(UserCountEntry), '\0');
    ProcessInfoData info{};
    info.dwKind = ProcessInfoData::KindUserCounts;
    info.dwEntryCount = 1;
    // Both records are copied in as bytes, since a string's buffer promises no alignment for them,
    // least of all for the entry behind the first record.
    std::memcpy(data.data(), &info, sizeof(info));
    const UserCountEntry entry{ServerID::Make(2, 1, 1, 1), users};
    std::memcpy(data.data() + sizeof(info), &entry, sizeof(entry));
    std::string packet(sizeof(ManagePacket), '\0');
    auto* m = reinterpret_cast<ManagePacket*>(packet.data());
    m->dwRunID = runID;
    // The length covers the data behind the ManagePacket only, not the packet's own fields.
    m->usDataLen = static_cast<std::uint16_t>(data.size());
    // Appending can move the string's buffer and leave m dangling, so the header fields have to be
    // filled in before this line.
    packet += data;
    (void)PacketWrap::WrapCrypt(packet.data(), packet.size(), CMD_PROCESS_INFO, 0, 0);
    return packet;
}

// One compressed packet with records first to first + count - 1; first 100 and count 100 give
// op100 to op199. An empty string means the compression failed.
std::string LoginListPacket(unsigned first, unsigned count)
{
    std::string source(sizeof(UserPacket), '\0');
    // The record count is the single byte right behind the PacketHeader, so one packet cannot
    // announce more than 255 records.
    source[sizeof(PacketHeader)] = static_cast<char>(count);
    for (unsigned i = 0; i < count; ++i)
    {
        // A new zeroed record for each operator, so the bytes behind a short name are zero and not
        // left over from the operator before.
        UserInfo u{};
        std::snprintf(u.szID, sizeof(u.szID), "op%u", first + i);
        std::snprintf(u.szFullName, sizeof(u.szFullName), "Operator %u", first + i);
        u.dwIP = 0x0100007Fu;
        source.append(reinterpret_cast<const char*>(&u), sizeof(u));
    }
    // The buffer gets the worst-case size. The size variable goes in as the room available and
    // comes back as the length really written.
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped.size();
    if (!PacketWrap::WrapCompress(wrapped.data(), size, source.data(), source.size(), CMD_USER_LOGIN, 0, 0))
        return std::string();
    // The unused tail has to go: packets are joined back to back, and leftover zero bytes would
    // stand between two of them in the stream.
    wrapped.resize(size);
    return wrapped;
}

// The console, its windows and a stand-in castellan connected to it.
class CConsoleUnderLoad
{
public:
    explicit CConsoleUnderLoad(const fs::path& dir)
    {
        fs::create_directories(dir);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the application is given its path.
        std::ofstream(dir / "ZirSetupSteward.ini", std::ios::binary)
            << "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" << m_castellan.Port() << "\r\n";
        std::ofstream(dir / "ZirSetupServerGroup.ini", std::ios::binary) << StewardTest::GuiFarmIni();
        CStewardApp::CFiles files;
        files.m_connection = (dir / "ZirSetupSteward.ini").string();
        files.m_serverGroup = (dir / "ZirSetupServerGroup.ini").string();
        files.m_bind = (dir / "ZirSetupBindServerID.ini").string();
        m_app = std::make_unique<CStewardApp>(m_poster, files);
        m_frame = std::make_unique<CMainFrame>(*m_app);
        m_frame->show();
        // The window's own timer: the longest gap between its firings is how long the window was held.
        QObject::connect(&m_ui, &QTimer::timeout, [this] {
            // A firing on time gives a gap near 10 ms; a handler that keeps the thread for 150 ms
            // shows up as a gap of at least that, counted at the firing that ends it.
            const auto now = Clock::now();
            m_longestGap = std::max(m_longestGap, now - m_lastFire);
            m_lastFire = now;
        });
    }
    bool Connect()
    {
        // The login dialog the connect opens is closed unanswered: the console stays connected.
        QTimer dismiss;
        QObject::connect(&dismiss, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        });
        // The timer must run before the connect, since a modal dialog spins an event loop of its
        // own and the code below would not be reached to close it.
        dismiss.start(20);
        m_frame->Connect();
        const bool accepted = PumpUntil([&] { return m_castellan.Accept(); }, 5000);
        // The comma expression runs 300 ms of events after a successful connect and then yields
        // true; when a step before it failed, it is skipped.
        return accepted && PumpUntil([&] { return m_app->IsConnected(); }, 5000) && (Pump(300), true);
    }
    // Runs the window's events on this thread until pred holds or the time is up. The condition is
    // tested before the deadline, so it gets at least one look even with a timeout of 0.
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred())
        {
            if (Clock::now() >= end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Memory is sampled between event passes, so a rise that comes and goes inside a
            // single handler is not seen.
            m_peakRss = std::max(m_peakRss, OwnRssKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void Pump(int ms)
    {
        (void)PumpUntil([] { return false; }, ms);
    }
    // Resets the gap, the peak and the time of the last firing together, so nothing from before
    // the call counts. Figures of an earlier stretch must be read before calling it again.
    void StartTiming()
    {
        m_longestGap = {};
        m_lastFire = Clock::now();
        m_peakRss = OwnRssKb();
        m_ui.start(10);
    }
    double LongestGapMs() const { return Ms(m_longestGap); }
    long PeakRss() const { return m_peakRss; }
    ZirTest::CWriteOnlyPeer& Castellan() { return m_castellan; }
    CStewardApp& App() { return *m_app; }
    CMainFrame& Frame() { return *m_frame; }

private:
    // A console that stops reading fails the stand-in's write instead of holding it.
    ZirTest::CWriteOnlyPeer m_castellan{2000};
    // The members depend on each other in this order: the application is given the poster and the
    // frame is given the application. They are destroyed in reverse, so each user goes before what
    // it uses.
    CQtMessagePoster m_poster;
    std::unique_ptr<CStewardApp> m_app;
    std::unique_ptr<CMainFrame> m_frame;
    QTimer m_ui;
    Clock::time_point m_lastFire = Clock::now();
    Clock::duration m_longestGap{};
    long m_peakRss = 0;
};

// A packet of a command the console has no handler for whose body unwraps to 16,000 bytes.
std::string BombPacket()
{
    // 16,000 zero bytes behind a zeroed header: a long run of one value is what compression
    // shrinks most, so a small packet grows large at the receiver.
    std::string source(sizeof(PacketHeader) + 16000, '\0');
    std::string wrapped(PacketLimits::CompressBound(source.size()), '\0');
    std::size_t size = wrapped.size();
    if (!PacketWrap::WrapCompress(wrapped.data(), size, source.data(), source.size(), 0x55, 0, 0))
        return std::string();
    wrapped.resize(size);
    return wrapped;
}

// bombs: the packets unwrap to far more than they weigh (the console must let go at once).
bool RowFlood(const fs::path& dir, unsigned seconds, bool bombs)
{
    const char* row = bombs ? "bombs" : "flood";
    CConsoleUnderLoad console(dir / row);
    if (!console.Connect())
    {
        std::printf("    flood: the console did not connect\n");
        return false;
    }
    // Taken after the connect, so the windows and the connection itself are part of the baseline
    // and not of the growth.
    const long before = OwnRssKb();
    console.StartTiming();
    std::string chunk;
    // The 2,000 packets are built once and resent as one block, so building them does not slow the
    // writer. Run IDs cycle through 1 to 50: i = 49 gives 50 and i = 50 gives 1 again.
    for (std::uint32_t i = 0; i < 2000; ++i)
        chunk += bombs ? BombPacket() : UserCountPacket(1 + i % 50, i);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> sent{0};
    // The writer needs its own thread because this one has to keep the window's events going.
    // Packets are counted in whole chunks after a successful send, so a chunk cut short adds
    // nothing.
    std::thread writer([&] {
        while (!stop && console.Castellan().Send(chunk))
            sent += 2000;
    });
    const auto start = Clock::now();
    const bool dropped = console.PumpUntil([&] { return !console.App().IsConnected(); }, static_cast<int>(seconds) * 1000);
    const double droppedAfter = Ms(Clock::now() - start) / 1000;
    // Both figures are saved here because the StartTiming call for the close phase resets them.
    const double heldDuringFlood = console.LongestGapMs();
    const long peakDuringFlood = console.PeakRss();
    // The flag is looked at between sends, so the join may still wait for one in progress. The
    // thread uses locals of this function by reference and has to end before it returns.
    stop = true;
    console.Castellan().Close();
    writer.join();
    // The close: what was taken in but not handled yet is handled before the console hears of it.
    console.StartTiming();
    console.Pump(2000);
    // The goals below allow a peak of 20 * 1024 KB (20 MB) and a remainder of 5 MB above the
    // baseline. The gap at the close is printed but not judged.
    const long after = OwnRssKb();
    // A console that keeps up is not disconnected; either way its memory stays bounded.
    const bool met = (dropped || !bombs) && peakDuringFlood - before <= 20 * 1024 && after - before <= 5 * 1024 &&
                     heldDuringFlood <= 200;
    const std::string outcome =
        dropped ? "disconnected after " + std::to_string(droppedAfter) + " s" : "kept up, still connected";
    std::printf("    %s: %llu packets written in %u s; %s; RSS before %ld KB, peak %ld KB, after %ld KB; window "
                "held at most %.1f ms during the flood, %.1f ms at the close (%s)\n",
                row, sent.load(), seconds, outcome.c_str(), before, peakDuringFlood, after, heldDuringFlood,
                console.LongestGapMs(), met ? "goals met" : "GOALS MISSED");
    return met;
}

bool RowLogins(const fs::path& dir, unsigned)
{
    CConsoleUnderLoad console(dir / "logins");
    if (!console.Connect())
    {
        std::printf("    logins: the console did not connect\n");
        return false;
    }
    constexpr unsigned Operators = 50000;
    std::string list;
    // first runs 0, 100, up to 49,900, which makes 500 packets.
    for (unsigned first = 0; first < Operators; first += 100)
        list += LoginListPacket(first, 100);
    // The whole list is already in memory at this point, so its own size does not count as growth
    // of the console.
    const long before = OwnRssKb();
    console.StartTiming();
    const auto start = Clock::now();
    // Sending on this thread could block for good: the console reads its socket on this same
    // thread, while events are pumped.
    std::thread writer([&] { (void)console.Castellan().Send(list); });
    // The tree is found by its object name. When it is missing, the condition below stays false
    // and the row misses its goal after the full 60 s.
    auto* users = console.Frame().findChild<QTreeWidget*>(QStringLiteral("ConnectingUsers1049"));
    const bool shown = console.PumpUntil(
        [&] { return users != nullptr && users->topLevelItemCount() == static_cast<int>(Operators); }, 60000);
    const double took = Ms(Clock::now() - start);
    writer.join();
    console.Pump(500);
    const long after = OwnRssKb();
    const bool met = shown && console.LongestGapMs() <= 200;
    std::printf("    logins: %u operators in %u packets (%zu bytes) %s in %.0f ms; RSS before %ld KB, peak %ld KB, "
                "after %ld KB; window held at most %.1f ms (%s)\n",
                Operators, Operators / 100, list.size(), shown ? "listed" : "NOT all listed", took, before,
                console.PeakRss(), after, console.LongestGapMs(), met ? "goals met" : "GOALS MISSED");
    return met;
}
} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    unsigned seconds = 20;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help")
        {
            std::printf("usage: zir_hostile_console --dir D [--seconds S]\n"
                        "steward's windows offscreen against a flooding castellan and a 50,000-operator list.\n");
            return 0;
        }
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = static_cast<unsigned>(std::atoi(argv[++i]));
        else
        {
            std::fprintf(stderr, "zir_hostile_console: unknown argument %s; see --help\n", a.c_str());
            return 2;
        }
    }
    // Text that is not a number reads as 0 seconds and is turned away here too.
    if (dir.empty() || seconds == 0)
    {
        std::fprintf(stderr, "zir_hostile_console: --dir is required (and --seconds above 0); see --help\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform when the application object is built, so the variable above has to be
    // set first. Its last argument of 0 keeps a platform the caller has already chosen.
    QApplication app(argc, argv);
    std::printf("== flood: a castellan writing user-count packets as fast as the console takes them\n");
    std::fflush(stdout);
    const bool flood = RowFlood(dir, seconds, false);
    std::printf("== bombs: a castellan writing packets that unwrap to 16,000 bytes each\n");
    std::fflush(stdout);
    const bool bombs = RowFlood(dir, seconds, true);
    std::printf("== logins: 50,000 logged-in operators in CMD_USER_LOGIN packets of 100\n");
    std::fflush(stdout);
    const bool logins = RowLogins(dir, seconds);
    // The three results are stored before they are combined, so a missed goal in one row does not
    // keep the later rows from running. Missed goals give 3, bad arguments 2.
    return flood && bombs && logins ? 0 : 3;
}
