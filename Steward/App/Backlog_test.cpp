// The console under a backlog: a stand-in castellan on loopback sends ten thousand user-count
// packets at once; the real main frame offscreen works them off over several network passes
// while the window's other timers keep firing, says "Behind" in its status bar while the oldest
// waiting packet is old, and drops that once it has caught up.

#include "TestSupport/LoopbackNet.h"
#include "TestSupport/StewardGuiFixture.h"
#include "TestSupport/StewardTestSupport.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <thread>

namespace
{
using namespace StewardGuiTest;
using namespace ServerManage;

// CMD_PROCESS_INFO of RunID runID with user counts for channels 1..entries of group 1's game
// servers in zone 1, each channel counting users.
std::string UserCountPacket(std::uint32_t runID, std::uint32_t entries, std::uint32_t users)
{
    std::string data(sizeof(ProcessInfoData) + entries * sizeof(UserCountEntry), '\0');
    ProcessInfoData info{};
    info.dwKind = ProcessInfoData::KindUserCounts;
    info.dwEntryCount = entries;
    std::memcpy(data.data(), &info, sizeof(info));
    for (std::uint32_t i = 0; i < entries; ++i)
    {
        const UserCountEntry entry{Make(2, 1, static_cast<std::uint8_t>(i + 1), 1), users};
        std::memcpy(data.data() + sizeof(info) + i * sizeof(entry), &entry, sizeof(entry));
    }
    std::string packet = StewardTest::ManageBytes(CMD_PROCESS_INFO, runID, data);
    EXPECT_TRUE(PacketWrap::WrapCrypt(packet.data(), packet.size(), CMD_PROCESS_INFO, 0, 0));
    return packet;
}

TEST(StewardBacklog, TenThousandPacketsAreWorkedOffOverSeveralPassesWhileTheWindowKeepsGoing)
{
    App();
    // A console that stops reading fails the stand-in's write instead of holding it. The first
    // phase takes one packet a pass, so a sanitizer build on a busy machine may leave the write
    // waiting for well over ten seconds: the limit is the test's own.
    ZirTest::CWriteOnlyPeer castellan(60000);
    ASSERT_TRUE(castellan.IsListening());
    ZirTest::TempDir dir;
    ZirTest::WriteFile(dir.File("ZirSetupSteward.ini"),
                       "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" + std::to_string(castellan.Port()) + "\r\n");
    ZirTest::WriteFile(dir.File("ZirSetupServerGroup.ini"), GuiFarmIni());
    CStewardApp::CFiles files;
    files.m_connection = dir.File("ZirSetupSteward.ini");
    files.m_serverGroup = dir.File("ZirSetupServerGroup.ini");
    files.m_bind = dir.File("ZirSetupBindServerID.ini");
    CQtMessagePoster poster;
    CStewardApp app(poster, files);
    auto frame = std::make_unique<CMainFrame>(app);
    frame->show();

    // The timer the window's own work runs on, and the network passes as they happen.
    QTimer ui;
    int uiFires = 0;
    QObject::connect(&ui, &QTimer::timeout, [&] { ++uiFires; });
    ui.start(10);
    std::vector<std::uint32_t> waitingAfterPass;
    auto* network = frame->findChild<QTimer*>(QStringLiteral("NetworkTimer1"));
    ASSERT_NE(network, nullptr);
    QObject::connect(network, &QTimer::timeout, [&] { waitingAfterPass.push_back(app.GetBacklog().m_packets); });

    WhenModal<CLoginDlg>([](CLoginDlg* dialog) { dialog->reject(); });
    frame->Connect();
    ASSERT_TRUE(WaitFor([&] { return castellan.Accept(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return app.IsConnected(); }, 5000));
    Pump(300);

    // First a handler that gets one packet a pass: the oldest waiting packet ages past three
    // seconds and the status bar says so.
    app.SetDispatchBudget(std::chrono::nanoseconds(1));
    // The slow start and a sanitizer build's pace keep the console behind for longer than a
    // flooding castellan may; this castellan is not one.
    app.SetReceiveHoldLimit(std::chrono::minutes(2));
    constexpr std::uint32_t Count = 10000;
    std::string burst;
    for (std::uint32_t i = 1; i <= Count; ++i)
        burst += UserCountPacket(1 + i % 50, 60, i);
    // Written from a thread of its own: the console reads it on this one.
    bool sent = false;
    std::jthread writer([&] { sent = castellan.Send(burst); });
    ASSERT_TRUE(WaitFor([&] { return frame->BehindPaneText().startsWith(QStringLiteral("Behind: ")); }, 8000))
        << frame->BehindPaneText().toStdString();
    EXPECT_TRUE(frame->BehindPaneText().endsWith(QStringLiteral(" packets waiting)")));
    const std::uint32_t waitingWhenBehind = app.GetBacklog().m_packets;
    EXPECT_GT(waitingWhenBehind, Count / 2);

    // Then the console's budget, cut down so that even a fast machine needs several passes: the
    // rest is worked off pass by pass, the window's timer firing all along, and the word goes.
    app.SetDispatchBudget(std::chrono::milliseconds(2));
    waitingAfterPass.clear();
    const int uiBefore = uiFires;
    ASSERT_TRUE(WaitFor([&] { return app.GetBacklog().m_packets == 0; }, 40000)) << app.GetBacklog().m_packets;
    writer.join();
    ASSERT_TRUE(sent);
    const std::size_t passes = waitingAfterPass.size();
    EXPECT_GE(passes, 2u) << "one pass does not hold the window until all is handled";
    EXPECT_LT(passes, Count / 30) << "far more than thirty packets a pass";
    EXPECT_GE(uiFires - uiBefore, static_cast<int>(passes)) << "the window's timer fires between the passes";
    // What the console has not taken in yet waits in the socket (its receive budget), so the count
    // waiting may rise a little between passes as the rest is read; it never climbs back far.
    for (std::size_t i = 1; i < passes; ++i)
        EXPECT_LE(waitingAfterPass[i], waitingWhenBehind + Count / 10);
    ASSERT_TRUE(WaitFor([&] { return frame->BehindPaneText().isEmpty(); }, 2000));
    // The last packet's counts are what the console holds.
    EXPECT_EQ(app.GetUserStatistics().GetUserCount(Make(2, 1, 7, 1)), static_cast<int>(Count));

    frame.reset();
    QCoreApplication::processEvents();
}
} // namespace
