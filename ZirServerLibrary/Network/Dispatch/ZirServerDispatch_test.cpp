// The dispatch base, its send stream and the two storages on real loopback connections through
// the real engine. The test thread plays the process thread: it calls CIOCPNet::Process itself,
// so it decides exactly when Dispatch runs.

#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Buffer/BufferFactory.h"
#include "BaseLibrary/Network/Buffer/PacketStatistics.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "TestSupport/LogText.h"
#include "TestSupport/LoopbackNet.h"
#include "ZirServerLibrary/Network/Dispatch/MultiDispatch.h"
#include "ZirServerLibrary/Network/Dispatch/SingleDispatch.h"
#include "ZirServerLibrary/Network/Packet/PacketCipher.h"
#include "ZirServerLibrary/Network/Packet/PacketHeader.h"
#include "ZirServerLibrary/Network/Packet/PacketUnwrap.h"
#include "ZirServerLibrary/Network/Packet/PacketWrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// This program reads the global logs back: its test processes must not share log files.
const auto* g_logDirectory = ::testing::AddGlobalTestEnvironment(new ZirTest::CProcessLogDirectory);

using namespace std::chrono_literals;

// Commands the test dispatch treats specially; everything else is just recorded.
constexpr std::uint8_t CmdFail = 0xEE;          // handler returns false
constexpr std::uint8_t CmdEcho = 0xE0;          // reply with the same body, crypt-wrapped
constexpr std::uint8_t CmdEchoCompressed = 0xE1; // reply with the same body, compressed
constexpr std::uint8_t CmdSendAfterClose = 0xE2; // close the session, then try to send

// One packet as the handler saw it. Both fields are copies, so a test can compare them after the
// handler has returned and the packet's buffer is gone.
struct Handled
{
    std::uint8_t cmd;
    std::string body;
};

// What the dispatches of the current test did. Dispatches are made on worker threads (accept),
// handled on the test thread; the lock covers both.
struct Recorder
{
    // Picks the storage that Connected and Disconnected register with; None leaves both untouched.
    // A test sets it before its first client connects, because it is read without the lock.
    enum Storage { None, Single, Multi } storage = None;
    CSingleDispatch single;
    CMultiDispatch multi;

    std::mutex lock;
    // Entries outlive the dispatches they point to. Once a session has been eliminated, its
    // pointer serves as an identity to compare with and must not be dereferenced.
    std::vector<CZirServerDispatch*> created;            // in creation order, never cleared
    std::vector<CZirServerDispatch*> alive;
    std::vector<std::pair<CZirServerDispatch*, Handled>> handled;
    std::vector<CZirServerDispatch*> connected, disconnected;
    // What PutAndSend returned in the CmdSendAfterClose handler, one entry per such packet.
    std::vector<bool> sendResults;
    // Called on the test thread before a packet is handled.
    std::function<void(CZirServerDispatch*, const Handled&)> onPacket;

    // Returns copies in handling order, so the caller can examine them without holding the lock.
    // The pointer is just compared, which makes the call valid for a dispatch that has been
    // deleted.
    std::vector<Handled> HandledBy(CZirServerDispatch* dispatch)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Handled> out;
        for (auto& entry : handled)
            if (entry.first == dispatch)
                out.push_back(entry.second);
        return out;
    }
    // The index counts constructions, which happen when a connection is accepted, so it need not
    // match the order in which clients connected. Gives nullptr while that dispatch does not exist
    // yet; WaitFor polls on this.
    CZirServerDispatch* Created(std::size_t index)
    {
        std::lock_guard<std::mutex> guard(lock);
        return index < created.size() ? created[index] : nullptr;
    }
    // `list` is one of the recorder's own vectors. The lock is taken here and is not recursive, so
    // a caller must not hold it already.
    bool Has(std::vector<CZirServerDispatch*>& list, CZirServerDispatch* dispatch)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(list.begin(), list.end(), dispatch) != list.end();
    }
};
// The policy creates dispatches from a session alone, so they reach the current test's recorder
// through this global. SetUp points it at the new fixture's recorder before the listener opens.
Recorder* g_recorder = nullptr;

// Records its construction, connection, packets, disconnection and destruction in g_recorder. Four
// commands trigger a special action; any other packet is recorded and accepted.
class CTestDispatch : public CZirServerDispatch
{
public:
    // Runs on a worker thread while the test thread may be reading the lists, hence the lock. The
    // limit passed on is 10 packets per pass, the figure the burst test counts with.
    explicit CTestDispatch(CSession& session) : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch)
    {
        std::lock_guard<std::mutex> guard(g_recorder->lock);
        g_recorder->created.push_back(this);
        g_recorder->alive.push_back(this);
    }
    // TearDown expects `alive` to be empty after the engine is destroyed, so a dispatch that was
    // not deleted shows up there.
    ~CTestDispatch() override
    {
        std::lock_guard<std::mutex> guard(g_recorder->lock);
        auto& alive = g_recorder->alive;
        alive.erase(std::remove(alive.begin(), alive.end(), this), alive.end());
    }

    // The inner scope releases the recorder lock before the storage is called. A refusal by the
    // multi storage is ignored on purpose here: the session stays connected but unstored, which is
    // the state the duplicate-key test examines.
    void Connected() override
    {
        {
            std::lock_guard<std::mutex> guard(g_recorder->lock);
            g_recorder->connected.push_back(this);
        }
        if (g_recorder->storage == Recorder::Single)
            g_recorder->single.SetDispatch(this);
        else if (g_recorder->storage == Recorder::Multi)
            (void)g_recorder->multi.SetDispatch(GetSession().GetRemoteAddr(), this);
    }

    // Can run for a session whose Connected never ran, namely one that closed before its first
    // pass. The single storage is then asked to remove a dispatch it does not hold and has to
    // refuse.
    void Disconnected() override
    {
        {
            std::lock_guard<std::mutex> guard(g_recorder->lock);
            g_recorder->disconnected.push_back(this);
        }
        if (g_recorder->storage == Recorder::Single)
            g_recorder->single.RemoveDispatch(this);
        else if (g_recorder->storage == Recorder::Multi)
        {
            // Only the stored one removes its key (a refused duplicate must not).
            CMultiDispatch::CHolder stored(g_recorder->multi, GetSession().GetRemoteAddr());
            if (stored.GetDispatch() == this || !stored)
                g_recorder->multi.RemoveDispatch(GetSession().GetRemoteAddr());
        }
    }

    bool DispatchPacket(PacketHeader* packet) override
    {
        // The flag bits share the word with the length: a packet of 2012 bytes that travelled
        // compressed has 2012 | CompressedFlag here, and the mask gives back 2012.
        const std::size_t length = packet->Len & PacketHeader::LengthMask;
        const char* bytes = reinterpret_cast<const char*>(packet);
        {
            std::lock_guard<std::mutex> guard(g_recorder->lock);
            // The body starts behind the 12 header bytes. The subtraction relies on the unwrapping
            // having refused lengths below 12; otherwise it would wrap around to a huge size.
            g_recorder->handled.push_back({this, {packet->Cmd, std::string(bytes + 12, length - 12)}});
        }
        // Called after the lock is released, so a callback may use the recorder's locking helpers.
        // Reading back() without the lock works because packets are appended on this same thread.
        if (g_recorder->onPacket)
            g_recorder->onPacket(this, g_recorder->handled.back().second);
        switch (packet->Cmd)
        {
        // False makes Dispatch discard the rest of the batch and closes the session.
        case CmdFail:
            return false;
        case CmdEcho:
        {
            // WrapCrypt changes the bytes in place, so the reply is built in a copy. The 7 passed
            // to it is what the client later finds in the header's Error field.
            char reply[PacketLimits::MaxPacketLength];
            std::memcpy(reply, bytes, length);
            if (!PacketWrap::WrapCrypt(reply, length, CmdEcho, 0, 7))
                return false;
            return GetSendStream().PutAndSend(reply, length, CmdEcho);
        }
        case CmdEchoCompressed:
            // The received packet is passed whole, header included, and `length` is its unwrapped
            // size. The 9 comes back to the client as Error, distinguishing this reply from the
            // crypt one.
            return GetSendStream().WrapCompressAndSend(bytes, static_cast<std::uint16_t>(length), CmdEchoCompressed,
                                                       0, 9);
        case CmdSendAfterClose:
        {
            // The close must come before the send, since the point is what the send stream does on
            // a closed session. The handler still returns true, so the session ends through
            // CloseSession and not through a failed handler.
            GetSession().CloseSession();
            const char dummy[16] = {};
            const bool sent = GetSendStream().PutAndSend(dummy, sizeof(dummy), CmdSendAfterClose);
            std::lock_guard<std::mutex> guard(g_recorder->lock);
            g_recorder->sendResults.push_back(sent);
            return true;
        }
        default:
            return true;
        }
    }
};

// A crypt-wrapped packet of `cmd` whose body is `body`, as a client sends it.
std::string Packet(std::uint8_t cmd, const std::string& body)
{
    // Leaves room for the header, which WrapCrypt fills in. A default body of 40 bytes gives a
    // packet of 52.
    std::string packet(12, '\0');
    packet += body;
    EXPECT_TRUE(PacketWrap::WrapCrypt(packet.data(), packet.size(), cmd, 0, 0));
    return packet;
}

// Each index starts the alphabet at another letter: Body(0) is "abc...", Body(1) is "bcd...".
// Indexes that differ by less than 26 give different bodies, so a body identifies its packet and
// shows whether the order was kept.
std::string Body(int index, std::size_t size = 40)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (index + i) % 26);
    return body;
}

// Collects what a client receives.
class CStringSink : public PacketWrap::IUnwrapSink
{
public:
    // One storage serves packet after packet, so the pointer is good until the next allocation.
    // That suffices because DeliverPacket copies the bytes out.
    char* AllocatePacket(std::size_t size, bool) override
    {
        m_storage.assign(size, '\0');
        return m_storage.data();
    }
    // `length` can be less than the size allocated, so just the delivered part is kept.
    void DeliverPacket(char*, std::size_t length) override { packets.push_back(m_storage.substr(0, length)); }
    void FreePacket(char*) override {}
    std::vector<std::string> packets;

private:
    std::string m_storage;
};

// Receives until `count` packets arrived (bounded).
std::vector<std::string> ReceivePackets(ZirTest::CLoopbackSocket& client, std::size_t count)
{
    // The result can be shorter than `count` when the connection ends, the stream is invalid or 3
    // s pass, and longer when more packets arrive in one chunk. Callers therefore check the size
    // themselves.
    CStringSink sink;
    std::string stream;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sink.packets.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        // The 100 ms wait keeps the deadline effective: a negative result tries again until it is
        // reached, while 0 ends the loop at once.
        int n = client.RecvSome(chunk, sizeof(chunk), 100);
        if (n == 0)
            break;
        if (n < 0)
            continue;
        stream.append(chunk, static_cast<std::size_t>(n));
        std::size_t consumed = 0;
        if (PacketWrap::UnwrapStream(stream.data(), stream.size(), consumed, sink) != PacketWrap::UnwrapError::None)
            break;
        // Removes the whole packets and keeps an incomplete tail at the front, where the next
        // chunk completes it.
        stream.erase(0, consumed);
    }
    return sink.packets;
}

// Builds expected log text that contains one or two pointers. A format with a single %p leaves `b`
// unused.
std::string Format(const char* format, const void* a, const void* b = nullptr)
{
    char text[256];
    ZirLogFormat(text, sizeof(text), format, a, b);
    return text;
}

// Gives each test its own recorder, policy and engine with a listener on loopback. Workers accept,
// receive and queue by themselves, but nothing is handled until the test thread runs a pass
// through PumpUntil, Pump or Process.
class DispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must precede AddListener: from then on a worker may construct a CTestDispatch, which
        // uses the pointer unchecked.
        g_recorder = &m_recorder;
        (void)CPacketCipher::Instance();
        m_policy = CSessionPolicy::Create<CTestDispatch>();
        ASSERT_NE(m_policy, nullptr);
        ASSERT_TRUE(m_engine.Initialize());
        // Port 0 lets the system choose a free port, so test processes running side by side do not
        // collide. The chosen one is read back below for the clients.
        ASSERT_TRUE(m_engine.AddListener(m_policy, "127.0.0.1", 0));
        m_port = m_engine.GetListenerPort(0);
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override
    {
        // Has to come first: the buffer counts and the alive list mean something only when no
        // session is left. The policy is released after the counts because the factory is reached
        // through it.
        m_engine.Destroy();
        // Every packet, send and receive buffer went back to the factory.
        CBufferFactory& factory = m_policy->GetBufferFactory();
        for (int c = 0; c < static_cast<int>(CBufferFactory::ClassCount); ++c)
            EXPECT_EQ(factory.InUse(c), 0u) << "size class " << c;
        EXPECT_EQ(factory.HeapInUse(), 0u);
        m_policy->Release();
        std::lock_guard<std::mutex> guard(m_recorder.lock);
        EXPECT_TRUE(m_recorder.alive.empty());
    }

    // Runs passes until `done` holds (at most 3 s); true when it did.
    bool PumpUntil(const std::function<bool()>& done)
    {
        // The condition is checked after a pass, so at least one pass runs even if it held
        // beforehand. A test that needs packets to stay queued must use WaitFor instead.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            m_engine.Process();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void Pump(int passes)
    {
        // A fixed number of passes for checks that something does not happen, where there is no
        // condition to wait for.
        for (int i = 0; i < passes; ++i)
        {
            m_engine.Process();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Waits, without processing, until the index-th dispatch exists and `done` holds for it.
    CZirServerDispatch* WaitFor(std::size_t index, const std::function<bool(CZirServerDispatch*)>& done)
    {
        // Leaving out Process lets packets pile up in the pending queue, so a test can fix the
        // exact content of the next pass. `done` is evaluated on the test thread while workers go
        // on receiving.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            CZirServerDispatch* dispatch = m_recorder.Created(index);
            if (dispatch && done(dispatch))
                return dispatch;
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }
    CZirServerDispatch* WaitPending(std::size_t index, std::size_t count)
    {
        // Waiting for equality works because the tests send exactly `count` packets and run no
        // pass meanwhile, so the number climbs to `count` and stays there.
        return WaitFor(index, [count](CZirServerDispatch* d) { return d->GetPendingCount() == count; });
    }

    bool Connect(ZirTest::CLoopbackSocket& client, const char* from = nullptr)
    {
        return client.Connect("127.0.0.1", m_port, from);
    }

    // Declared before the engine and therefore destroyed after it, since dispatch destructors
    // write to the recorder.
    Recorder m_recorder;
    CSessionPolicy* m_policy = nullptr;
    CIOCPNet m_engine;
    unsigned short m_port = 0;
};

TEST_F(DispatchTest, BoundedDispatchHandsOnTenAndRunsTheLeftOversFirstNextTime)
{
    ZirTest::CLogMark sessionLog(SessionLog);
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    std::string burst;
    for (int i = 0; i < 12; ++i)
        burst += Packet(i < 10 ? 0x11 : 0x22, Body(i));
    ASSERT_TRUE(client.SendAll(burst.data(), burst.size()));

    // While the tenth packet is handled, a newer one arrives and is queued behind the batch's
    // back; the two left over must still run before it.
    const std::string late = Packet(0x33, Body(12));
    bool lateQueued = false;
    m_recorder.onPacket = [&](CZirServerDispatch* d, const Handled& packet) {
        // Indexes start at 0, so Body(9) is the tenth packet, the last one this pass may hand on.
        if (packet.body != Body(9))
            return;
        ASSERT_TRUE(client.SendAll(late.data(), late.size()));
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // The expected count is 1, not 3: the batch of 12 has already been taken off the queue, so
        // the late packet is the single one counted while the handlers run.
        while (d->GetPendingCount() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        lateQueued = d->GetPendingCount() == 1;
    };

    // Waits for the full burst before the pass. With fewer than 12 queued, the pass would leave a
    // different remainder.
    CZirServerDispatch* dispatch = WaitPending(0, 12);
    ASSERT_NE(dispatch, nullptr);
    m_engine.Process();
    ASSERT_TRUE(lateQueued);
    ASSERT_EQ(m_recorder.HandledBy(dispatch).size(), 10u);
    // The two packets left over from the batch plus the late one.
    EXPECT_EQ(dispatch->GetPendingCount(), 3u);

    char expected[256];
    CSession& session = dispatch->GetSession();
    // Remain is 2 although three packets wait, because the report covers the batch and not what
    // arrived during it. Both left-over packets have command 0x22. The address is padded to 15
    // characters.
    ZirLogFormat(expected, sizeof(expected),
                  "SP:0x%p/DP:0x%p/IP:%15s/PktCmd:0x00/Processed:10/Remain:2/Remain packets(cmd:num)/0x22:    2/]",
                  static_cast<void*>(&session), static_cast<void*>(dispatch), "127.0.0.1");
    const std::string logged = sessionLog.Since();
    EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    EXPECT_NE(logged.find("[Ty-ERR]"), std::string::npos);
    EXPECT_NE(logged.find("[Rt-CZirServerDispatch::LogErrorPacket]"), std::string::npos);

    // Three packets are below the limit of 10, so this pass empties the queue: indexes 10 and 11,
    // then the late 12.
    m_engine.Process();
    const std::vector<Handled> handled = m_recorder.HandledBy(dispatch);
    ASSERT_EQ(handled.size(), 13u);
    for (int i = 0; i < 13; ++i)
    {
        EXPECT_EQ(handled[i].cmd, i < 10 ? 0x11 : (i < 12 ? 0x22 : 0x33)) << i;
        EXPECT_EQ(handled[i].body, Body(i)) << i;
    }
    EXPECT_EQ(dispatch->GetPendingCount(), 0u);
}

TEST_F(DispatchTest, RemainReportCountsCommandsMostFrequentFirst)
{
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    // The report names the peer: wait until the session has its address and its first pass.
    ASSERT_TRUE(PumpUntil(
        [&] { return m_recorder.Created(0) && m_recorder.Has(m_recorder.connected, m_recorder.Created(0)); }));
    CZirServerDispatch* dispatch = m_recorder.Created(0);

    CBufferQueue remain;
    // Command 0x07 occurs three times, 0x06 twice, 0x05 and 0xFF once each. They are queued in
    // mixed order, so the expected line cannot come from arrival order alone.
    for (std::uint8_t cmd : {0x05, 0x07, 0x06, 0x07, 0x06, 0x07, 0xFF})
    {
        CBuffer* buffer = m_policy->GetBufferFactory().Create(12);
        ASSERT_NE(buffer, nullptr);
        PacketHeader header{PacketHeader::StartBitValue, cmd, 12, 0, 0, 0};
        std::memcpy(buffer->wr_ptr(), &header, sizeof(header));
        // Moves the write position past the copied header, so the buffer counts as holding 12
        // bytes. The header is left in plain form, as it is in packets that were already
        // unwrapped.
        buffer->wr_ptr(sizeof(header));
        // The buffers now belong to `remain`, which gives them back when the test body ends.
        // TearDown counts buffers after that.
        ASSERT_TRUE(remain.Push(buffer));
    }
    ZirTest::CLogMark sessionLog(SessionLog);
    dispatch->LogRemainPackets(remain);
    EXPECT_NE(sessionLog.Since().find("/Processed:10/Remain:7/Remain packets(cmd:num)/"
                                      "0x07:    3/0x06:    2/0x05:    1/0xff:    1/]"),
              std::string::npos)
        << sessionLog.Since();
    EXPECT_EQ(remain.GetCount(), 7u); // reported, not consumed
}

TEST_F(DispatchTest, PacketSplitOverTwoReceivesIsDeliveredOnceWhole)
{
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    const std::string packet = Packet(0x44, Body(3, 300));
    // The packet has 312 bytes, so the first 150 contain the complete header and part of the body:
    // the length is known but the packet is not yet whole.
    const std::size_t half = 150;
    ASSERT_TRUE(client.SendAll(packet.data(), half));
    // Waiting until exactly these bytes have been received keeps the two sends from merging into
    // one receive, which would bypass the case under test.
    CZirServerDispatch* dispatch =
        WaitFor(0, [half](CZirServerDispatch* d) { return d->GetSession().GetTotalReceived() == half; });
    ASSERT_NE(dispatch, nullptr);
    Pump(3);
    EXPECT_TRUE(m_recorder.HandledBy(dispatch).empty());

    ASSERT_TRUE(client.SendAll(packet.data() + half, packet.size() - half));
    ASSERT_TRUE(PumpUntil([&] { return !m_recorder.HandledBy(dispatch).empty(); }));
    Pump(3);
    const std::vector<Handled> handled = m_recorder.HandledBy(dispatch);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].cmd, 0x44);
    EXPECT_EQ(handled[0].body, Body(3, 300));
}

// Three kinds of broken stream, each behind two good packets in the same receive.
TEST_F(DispatchTest, BrokenStreamDispatchesNothingOfItsReceiveAndClosesOnlyThatSession)
{
    struct Case
    {
        const char* name;
        std::function<std::string()> bad;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"start byte",
         [] {
             std::string p = Packet(0x55, Body(0));
             // Broken after wrapping, so the start byte is the one thing wrong with this packet.
             p[0] = 0x00;
             return p;
         },
         "Invalid packet startbit"},
        {"length below the header",
         [] {
             // The stream holds 20 bytes, enough for a header, so the stated length of 5 is what
             // gets refused and not a lack of data. The header is encoded so that the receiver
             // decodes that 5.
             std::string p(20, 'x');
             PacketHeader header{PacketHeader::StartBitValue, 0x55, 5, 0, 0, 0};
             std::memcpy(p.data(), &header, sizeof(header));
             CPacketCipher::EncodeHeader(p.data());
             return p;
         },
         "Invalid packet length"},
        {"compressed body that does not decompress",
         [] {
             std::string p(32, '\xFF');
             // Length and flag are valid and all 32 bytes are present, so the parser gets as far
             // as decompressing the 20 filler bytes and fails there.
             PacketHeader header{PacketHeader::StartBitValue, 0x55, 32 | PacketHeader::CompressedFlag, 0, 0, 0};
             std::memcpy(p.data(), &header, sizeof(header));
             CPacketCipher::EncodeHeader(p.data());
             return p;
         },
         "Decompress packet failed"},
    };

    ZirTest::CLoopbackSocket healthy;
    ASSERT_TRUE(Connect(healthy));
    // Ensures that the healthy connection is dispatch 0 before others connect. The client of case
    // i is then dispatch i + 1.
    CZirServerDispatch* healthyDispatch = WaitFor(0, [](CZirServerDispatch*) { return true; });
    ASSERT_NE(healthyDispatch, nullptr);

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        ZirTest::CLogMark sessionLog(SessionLog);
        ZirTest::CLoopbackSocket client;
        ASSERT_TRUE(Connect(client));
        const std::string stream = Packet(0x55, Body(1)) + Packet(0x55, Body(2)) + cases[i].bad();
        ASSERT_TRUE(client.SendAll(stream.data(), stream.size()));
        // No pass has run since the send, so the close comes from the receiving side and does not
        // depend on the process thread.
        EXPECT_TRUE(client.WaitClosed(3000));
        CZirServerDispatch* broken = m_recorder.Created(i + 1);
        ASSERT_NE(broken, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return m_recorder.Has(m_recorder.disconnected, broken); }));
        EXPECT_TRUE(m_recorder.HandledBy(broken).empty());
        EXPECT_NE(sessionLog.Since().find(std::string("/PktCmd:0x00/") + cases[i].text), std::string::npos)
            << sessionLog.Since();

        // The other connection is still served.
        const std::string ping = Packet(CmdEcho, Body(static_cast<int>(i)));
        ASSERT_TRUE(healthy.SendAll(ping.data(), ping.size()));
        // The healthy dispatch gets one ping per case, so after case i it has handled i + 1
        // packets.
        ASSERT_TRUE(PumpUntil([&] { return m_recorder.HandledBy(healthyDispatch).size() == i + 1; }));
        EXPECT_EQ(ReceivePackets(healthy, 1).size(), 1u);
    }
    // A closed session leaves the engine's count once its last completion has been processed.
    EXPECT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 1u; })) << m_engine.GetSessionCount();
}

// A peer that sends faster than its packets are handled: the queue holds up to its limit, the
// packet beyond it closes the session instead of letting the queue grow at the peer's pace.
TEST_F(DispatchTest, PeerThatOutrunsItsDispatchIsClosedAtThePendingLimit)
{
    ZirTest::CLogMark sessionLog(SessionLog);
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    // Each packet is 16 bytes, so the whole flood is just 32 KiB on the wire. The dispatch is not
    // a guest, and its 8 MiB budget allows 4096 bytes per packet at 2048 packets, so small packets
    // meet the count limit first.
    const std::string packet = Packet(0x33, Body(0, 4));
    std::string stream;
    for (std::size_t i = 0; i < CZirServerDispatch::MaxPendingPackets; ++i)
        stream += packet;
    ASSERT_TRUE(client.SendAll(stream.data(), stream.size()));
    CZirServerDispatch* dispatch = WaitPending(0, CZirServerDispatch::MaxPendingPackets);
    ASSERT_NE(dispatch, nullptr);
    // Exactly MaxPendingPackets waiting is still allowed; the next packet is the one that closes
    // the session.
    EXPECT_FALSE(client.WaitClosed(100));

    ASSERT_TRUE(client.SendAll(packet.data(), packet.size()));
    EXPECT_TRUE(client.WaitClosed(3000));
    EXPECT_NE(sessionLog.Since().find("/PktCmd:0x00/Too many packets pending"), std::string::npos)
        << sessionLog.Since();
    EXPECT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 0; }));
    // Passes did run while waiting for the session to go, yet the 2048 queued packets were dropped
    // unhandled.
    EXPECT_TRUE(m_recorder.HandledBy(dispatch).empty());
}

TEST_F(DispatchTest, FailingHandlerDiscardsTheRestAndEndsDispatching)
{
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    std::string stream = Packet(CmdFail, Body(0));
    for (int i = 1; i < 5; ++i)
        stream += Packet(0x66, Body(i));
    ASSERT_TRUE(client.SendAll(stream.data(), stream.size()));
    // Five packets fit in one batch of 10, so without the failure this single pass would have
    // handled them all.
    CZirServerDispatch* dispatch = WaitPending(0, 5);
    ASSERT_NE(dispatch, nullptr);

    m_engine.Process();
    EXPECT_TRUE(client.WaitClosed(3000));
    ASSERT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 0; }));
    const std::vector<Handled> handled = m_recorder.HandledBy(dispatch);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].cmd, CmdFail);
}

TEST_F(DispatchTest, SendStreamRepliesCryptAndCompressedAndCountsWhatItSends)
{
    CPacketStatistics& statistics = CPacketStatistics::GetInstance();
    // The statistics are shared by the whole process, so the checks at the end compare differences
    // and not absolute counts.
    const auto sentBefore = statistics.GetSend(CmdEcho);
    const auto receivedBefore = statistics.GetRecv(CmdEchoCompressed);

    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    const std::string compressible(2000, 'z');
    const std::string stream = Packet(CmdEcho, Body(5, 100)) + Packet(CmdEchoCompressed, compressible);
    ASSERT_TRUE(client.SendAll(stream.data(), stream.size()));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.handled.size() == 2; }));

    const std::vector<std::string> replies = ReceivePackets(client, 2);
    ASSERT_EQ(replies.size(), 2u);
    const auto* crypt = reinterpret_cast<const PacketHeader*>(replies[0].data());
    EXPECT_EQ(crypt->Cmd, CmdEcho);
    EXPECT_EQ(crypt->Error, 7);
    // The body is 100 bytes and the header 12, making 112. Unwrapping leaves the flag in the
    // length word, which is why it is part of the expected value.
    EXPECT_EQ(crypt->Len, (112 | PacketHeader::EncipheredFlag));
    EXPECT_EQ(replies[0].substr(12), Body(5, 100));
    const auto* compressed = reinterpret_cast<const PacketHeader*>(replies[1].data());
    EXPECT_EQ(compressed->Cmd, CmdEchoCompressed);
    EXPECT_EQ(compressed->Error, 9);
    EXPECT_EQ(compressed->Len, (2012 | PacketHeader::CompressedFlag));
    EXPECT_EQ(replies[1].substr(12), compressible);

    EXPECT_EQ(statistics.GetSend(CmdEcho).count, sentBefore.count + 1);
    // Bytes are compared for the two packets that travel uncompressed, whose size is known in
    // advance: 112 sent for the echo and 2012 received for the request. The size of the compressed
    // reply depends on the compressor.
    EXPECT_EQ(statistics.GetSend(CmdEcho).bytes, sentBefore.bytes + 112);
    EXPECT_EQ(statistics.GetRecv(CmdEchoCompressed).count, receivedBefore.count + 1);
    EXPECT_EQ(statistics.GetRecv(CmdEchoCompressed).bytes, receivedBefore.bytes + 2012);
}

TEST_F(DispatchTest, SendStreamOnAClosedSessionFailsAndKeepsNoBuffer)
{
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client));
    const std::string packet = Packet(CmdSendAfterClose, Body(0));
    ASSERT_TRUE(client.SendAll(packet.data(), packet.size()));
    ASSERT_TRUE(PumpUntil([&] { return !m_recorder.sendResults.empty(); }));
    EXPECT_FALSE(m_recorder.sendResults[0]);
    EXPECT_TRUE(client.WaitClosed(3000));
    // TearDown checks that the refused buffer went back to the factory.
}

TEST_F(DispatchTest, SingleDispatchReplacementClosesTheOldSessionAndKeepsTheNewOne)
{
    m_recorder.storage = Recorder::Single;
    ZirTest::CLogMark defaultLog(DefaultLog);
    ZirTest::CLoopbackSocket first, second;
    ASSERT_TRUE(Connect(first));
    // The first session must be stored before the second connects; this fixes which one is
    // replaced and makes Created(0) the old one.
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 1; }));
    CZirServerDispatch* oldOne = m_recorder.Created(0);
    ASSERT_TRUE(Connect(second));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 2; }));
    CZirServerDispatch* newOne = m_recorder.Created(1);

    EXPECT_TRUE(first.WaitClosed(3000));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.Has(m_recorder.disconnected, oldOne); }));
    {
        // Scoped so that its reference is dropped here. Held any longer, it would keep the new
        // session from being eliminated further down.
        CSingleDispatch::CHolder holder(m_recorder.single);
        EXPECT_EQ(holder.GetDispatch(), newOne);
    }
    const std::string logged = defaultLog.Since();
    EXPECT_NE(logged.find(Format("this:0x%p/Already dispatch exist. close now", &m_recorder.single)), std::string::npos)
        << logged;
    EXPECT_NE(logged.find(Format("DP:0x%p/Setting new dispatch(DP:0x%p)", oldOne, newOne)), std::string::npos);
    // By the time the old session disconnects, the new dispatch is stored, so the removal is
    // refused. The `this` in the line is the dispatch stored at that moment, and the second
    // pointer is the one that asked.
    EXPECT_NE(logged.find(Format("this:0x%p/Reset dispatch failed. Invalid dispatch(0x%p)", newOne, oldOne)),
              std::string::npos);
    ASSERT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 1; })); // the old one is eliminated

    second.Close();
    ASSERT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 0; }));
    EXPECT_NE(defaultLog.Since().find(Format("DP:0x%p/Reset dispatch]", newOne)), std::string::npos);
    CSingleDispatch::CHolder empty(m_recorder.single);
    EXPECT_FALSE(empty);
}

TEST_F(DispatchTest, MultiDispatchRefusesASecondKeyAndVisitsInKeyOrder)
{
    m_recorder.storage = Recorder::Multi;
    ZirTest::CLogMark defaultLog(DefaultLog);
    ZirTest::CLoopbackSocket fromFour, fromTwo, fromThree, duplicate;
    ASSERT_TRUE(Connect(fromFour, "127.0.0.4"));
    ASSERT_TRUE(Connect(fromTwo, "127.0.0.2"));
    ASSERT_TRUE(Connect(fromThree, "127.0.0.3"));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 3; }));
    // Accepts need not finish in connect order: find the one from 127.0.0.2.
    CZirServerDispatch* stored = nullptr;
    for (std::size_t i = 0; i < 3; ++i)
        if (m_recorder.Created(i)->GetSession().GetRemoteAddr() == ZirTest::AddressValue("127.0.0.2"))
            stored = m_recorder.Created(i);
    ASSERT_NE(stored, nullptr);

    ASSERT_TRUE(Connect(duplicate, "127.0.0.2"));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 4; }));
    EXPECT_NE(defaultLog.Since().find(Format("DP:0x%p/Already dispatch exist. cannot set dispatch", stored)),
              std::string::npos);
    EXPECT_EQ(m_recorder.multi.GetCount(), 3u);
    // The stored sessions carry a reference from the storage; the refused one stays connected with
    // a count of 0.
    EXPECT_EQ(m_recorder.Created(3)->GetSession().GetRefCount(), 0); // refused: no reference taken

    std::vector<std::uint32_t> keys;
    // The clients connected as .4, .2, .3 but are visited as .2, .3, .4, so the order follows the
    // key and not the arrival.
    m_recorder.multi.Process([&](CPacketDispatch* d) { keys.push_back(d->GetSession().GetRemoteAddr()); });
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{ZirTest::AddressValue("127.0.0.2"), ZirTest::AddressValue("127.0.0.3"),
                                                ZirTest::AddressValue("127.0.0.4")}));

    const long before = stored->GetSession().GetRefCount();
    // A lookup that finds nothing must not leave a reference on another session, which the
    // unchanged count confirms.
    EXPECT_EQ(m_recorder.multi.GetDispatch(ZirTest::AddressValue("127.0.0.9")), nullptr);
    EXPECT_EQ(stored->GetSession().GetRefCount(), before);
    {
        CMultiDispatch::CHolder holder(m_recorder.multi, ZirTest::AddressValue("127.0.0.2"));
        EXPECT_EQ(holder.GetDispatch(), stored);
        EXPECT_EQ(stored->GetSession().GetRefCount(), before + 1);
    }
    EXPECT_EQ(stored->GetSession().GetRefCount(), before);

    duplicate.Close();
    fromTwo.Close();
    fromThree.Close();
    fromFour.Close();
    ASSERT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 0; }));
    EXPECT_EQ(m_recorder.multi.GetCount(), 0u);
    char removed[128];
    ZirLogFormat(removed, sizeof(removed), "Reset dispatch(Key:%u/DP:0x%p)", ZirTest::AddressValue("127.0.0.2"),
                  static_cast<void*>(stored));
    EXPECT_NE(defaultLog.Since().find(removed),
              std::string::npos);
}

TEST_F(DispatchTest, HolderKeepsItsSessionFromEliminationUntilDestroyed)
{
    m_recorder.storage = Recorder::Multi;
    ZirTest::CLoopbackSocket client;
    ASSERT_TRUE(Connect(client, "127.0.0.5"));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 1; }));
    CZirServerDispatch* dispatch = m_recorder.Created(0);
    const std::uint32_t key = ZirTest::AddressValue("127.0.0.5");
    {
        CMultiDispatch::CHolder holder(m_recorder.multi, key);
        ASSERT_EQ(holder.GetDispatch(), dispatch);
        client.Close();
        ASSERT_TRUE(PumpUntil([&] { return m_recorder.Has(m_recorder.disconnected, dispatch); }));
        EXPECT_EQ(m_recorder.multi.GetCount(), 0u); // removed itself on disconnect
        // Twenty passes give the engine ample opportunity to eliminate the disconnected session.
        // The holder's reference alone keeps it, since the storage has already let go.
        Pump(20);
        EXPECT_EQ(m_engine.GetSessionCount(), 1u);
        EXPECT_TRUE(m_recorder.Has(m_recorder.alive, dispatch));
    }
    // The holder was destroyed at the end of the block above, so the next passes can eliminate the
    // session.
    ASSERT_TRUE(PumpUntil([&] { return m_engine.GetSessionCount() == 0; }));
}

TEST_F(DispatchTest, ConnectionClosedBeforeItsFirstPassWasNeverStoredAndItsRemovalChangesNothing)
{
    m_recorder.storage = Recorder::Single;
    ZirTest::CLoopbackSocket kept, gone;
    ASSERT_TRUE(Connect(kept));
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.connected.size() == 1; }));
    CZirServerDispatch* stored = m_recorder.Created(0);

    ASSERT_TRUE(Connect(gone));
    gone.Close();
    // Waits without a pass until a worker has noticed the close, so the first pass to see this
    // session finds it already disconnected and skips Connected.
    CZirServerDispatch* early = WaitFor(1, [](CZirServerDispatch* d) { return !d->GetSession().IsConnected(); });
    ASSERT_NE(early, nullptr);
    ZirTest::CLogMark defaultLog(DefaultLog);
    ASSERT_TRUE(PumpUntil([&] { return m_recorder.Has(m_recorder.disconnected, early); }));
    EXPECT_FALSE(m_recorder.Has(m_recorder.connected, early));
    // The removal names a dispatch that was never stored, so it is refused and the kept one
    // remains, as the holder below confirms.
    EXPECT_NE(defaultLog.Since().find(Format("this:0x%p/Reset dispatch failed. Invalid dispatch(0x%p)", stored, early)),
              std::string::npos);
    CSingleDispatch::CHolder holder(m_recorder.single);
    EXPECT_EQ(holder.GetDispatch(), stored);
}
} // namespace
