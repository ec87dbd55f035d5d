#pragma once
// Test helpers for the engine's tests: a dispatch that records what its session delivers
// (events, newline-terminated packets) in a registry the test reads, and a fixture that owns a
// running engine and a policy for that dispatch. Header only, test binaries only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseLibrary/Network/Buffer/Buffer.h"
#include "BaseLibrary/Network/Dispatch/PacketDispatch.h"
#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "TestSupport/TempDir.h"

namespace ZirNetTest
{
// What one dispatch saw. events: 'C' connected, 'P' one packet run, 'D' disconnected.
struct DispatchRecord
{
    CSession* session = nullptr;
    std::string events;
    std::vector<std::string> parsed;    // packets ParseData collected, not yet run
    std::vector<std::string> packets;   // packets Dispatch ran
    std::vector<std::uint32_t> sentAtFlush;   // the session's completed send bytes after each FLUSH reply
    bool destroyed = false;
};

class Registry
{
public:
    static Registry& Get()
    {
        static Registry registry;
        return registry;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.clear();
    }
    std::shared_ptr<DispatchRecord> Add(CSession& session)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto record = std::make_shared<DispatchRecord>();
        record->session = &session;
        m_records.push_back(record);
        return record;
    }
    template <class F>
    auto With(F&& f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return f(m_records);
    }
    std::size_t Count()
    {
        return With([](auto& records) { return records.size(); });
    }
    DispatchRecord Snapshot(std::size_t index)
    {
        return With([index](auto& records) { return index < records.size() ? *records[index] : DispatchRecord{}; });
    }
    std::mutex& Lock() { return m_lock; }

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<DispatchRecord>> m_records;
};

// Packets are lines ending in '\n'. "BAD" in received data makes ParseData refuse it; a packet
// "FAIL" makes Dispatch fail; a packet "ECHO..." is sent back; a packet "FLUSH..." is sent back
// and flushed at once.
class CTestDispatch : public CPacketDispatch
{
public:
    explicit CTestDispatch(CSession& session) : CPacketDispatch(session), m_record(Registry::Get().Add(session)) {}
    ~CTestDispatch() override
    {
        std::lock_guard<std::mutex> guard(Registry::Get().Lock());
        m_record->destroyed = true;
    }

    bool ParseData(char* data, std::uint32_t& length) override
    {
        const std::string text(data, length);
        if (text.find("BAD") != std::string::npos)
            return false;
        const std::size_t end = text.rfind('\n');
        length = end == std::string::npos ? 0 : static_cast<std::uint32_t>(end + 1);
        std::lock_guard<std::mutex> guard(Registry::Get().Lock());
        for (std::size_t at = 0; at < length;)
        {
            const std::size_t nl = text.find('\n', at);
            m_record->parsed.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return true;
    }

    bool Dispatch() override
    {
        std::vector<std::string> run;
        {
            std::lock_guard<std::mutex> guard(Registry::Get().Lock());
            run.swap(m_record->parsed);
            for (const std::string& packet : run)
            {
                m_record->packets.push_back(packet);
                m_record->events += 'P';
            }
        }
        for (const std::string& packet : run)
        {
            if (packet == "FAIL")
                return false;
            if (packet.rfind("ECHO", 0) == 0 || packet.rfind("FLUSH", 0) == 0)
            {
                CBuffer* reply = GetSession().GetPolicy().GetBufferFactory().Create(packet.size() + 1);
                std::memcpy(reply->wr_ptr(), packet.data(), packet.size());
                reply->wr_ptr(packet.size());
                *reply->wr_ptr() = '\n';
                reply->wr_ptr(1);
                if (!GetSession().SendPending(reply))
                    reply->Release();
                if (packet.rfind("FLUSH", 0) == 0)
                {
                    GetSession().FlushSend();
                    const std::uint32_t sent = GetSession().GetTotalSendCompleted();   // not under the registry lock
                    std::lock_guard<std::mutex> guard(Registry::Get().Lock());
                    m_record->sentAtFlush.push_back(sent);
                }
            }
        }
        return true;
    }

    void Connected() override { Event('C'); }
    void Disconnected() override { Event('D'); }

private:
    void Event(char kind)
    {
        std::lock_guard<std::mutex> guard(Registry::Get().Lock());
        m_record->events += kind;
    }
    std::shared_ptr<DispatchRecord> m_record;
};

inline CBuffer* MakeBuffer(CSession& session, const std::string& bytes)
{
    CBuffer* buffer = session.GetPolicy().GetBufferFactory().Create(bytes.size());
    std::memcpy(buffer->wr_ptr(), bytes.data(), bytes.size());
    buffer->wr_ptr(bytes.size());
    return buffer;
}

class NetFixture : public ::testing::Test
{
protected:
    // Tests of one binary may run side by side: each process logs into a directory of its own.
    static const std::filesystem::path& ProcessDir()
    {
        static ZirTest::TempDir dir;
        return dir.Path();
    }

    void SetUp() override
    {
        std::filesystem::current_path(ProcessDir());
        Registry::Get().Reset();
        m_policy = CSessionPolicy::Create<CTestDispatch>();
        ASSERT_NE(m_policy, nullptr);
        ASSERT_TRUE(m_net.Initialize());
    }
    void TearDown() override
    {
        (void)m_net.Destroy();
        if (m_policy != nullptr)
            m_policy->Release();
        m_policy = nullptr;
    }

    // Runs passes every 5 ms until `done` holds or `timeoutMs` passed; the verdict.
    bool Pump(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            m_net.Process();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits (without passes) until `done` holds.
    static bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    unsigned short Listen(unsigned pending = 10, CValidateConnection* validator = nullptr)
    {
        const std::size_t index = m_net.GetListenerCount();
        if (!m_net.AddListener(m_policy, "127.0.0.1", 0, pending, validator))
            return 0;
        return m_net.GetListenerPort(index);
    }

    CIOCPNet m_net;
    CSessionPolicy* m_policy = nullptr;
};
} // namespace ZirNetTest
