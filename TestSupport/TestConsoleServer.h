#pragma once
// Test harness of the account and run-info tests: a real network engine listening on a free
// loopback port whose sessions get a CTestConsoleDispatch, pumped by the test's own thread, which
// thereby plays castellan's process thread. Each dispatch records itself while connected and
// reports its disconnect to a hook (the tests hand it to CToolUserManager::Logout).
// Test code only; one harness at a time per process.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BaseLibrary/Network/IOCP/IOCPNet.h"
#include "BaseLibrary/Network/Session/Session.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"
#include "ZirServerLibrary/Network/Dispatch/ZirServerDispatch.h"

namespace ZirTest
{
class CTestConsoleDispatch : public CZirServerDispatch
{
public:
    explicit CTestConsoleDispatch(CSession& session) : CZirServerDispatch(session, DefaultMaxPacketsPerDispatch) {}

    void Connected() override { Connections().push_back(this); }
    void Disconnected() override
    {
        auto& all = Connections();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
        if (OnDisconnect())
            OnDisconnect()(this);
    }
    bool DispatchPacket(PacketHeader*) override { return true; }

    // Dispatches connected now, oldest first.
    static std::vector<CTestConsoleDispatch*>& Connections()
    {
        static std::vector<CTestConsoleDispatch*> connections;
        return connections;
    }
    static std::function<void(CTestConsoleDispatch*)>& OnDisconnect()
    {
        static std::function<void(CTestConsoleDispatch*)> hook;
        return hook;
    }
};

class CTestConsoleServer
{
public:
    CTestConsoleServer()
    {
        CTestConsoleDispatch::Connections().clear();
        CTestConsoleDispatch::OnDisconnect() = nullptr;
        m_ok = m_net.Initialize();
        CSessionPolicy* policy = CSessionPolicy::Create<CTestConsoleDispatch>();
        m_ok = m_ok && policy && m_net.AddListener(policy, "127.0.0.1", 0);
        if (policy)
            policy->Release(); // the listener and the engine hold their own references
        EXPECT_TRUE(m_ok) << "cannot listen on loopback";
    }
    ~CTestConsoleServer()
    {
        m_net.Destroy();
        CTestConsoleDispatch::OnDisconnect() = nullptr;
        CTestConsoleDispatch::Connections().clear();
    }
    CTestConsoleServer(const CTestConsoleServer&) = delete;
    CTestConsoleServer& operator=(const CTestConsoleServer&) = delete;

    unsigned short Port() const { return m_net.GetListenerPort(0); }
    // One session-manager pass (connect, packets, sends, disconnect events).
    void Pump() { m_net.Process(); }

    // Pumps until `count` dispatches are connected; the newest, or null at the time-out.
    CTestConsoleDispatch* WaitForConnections(std::size_t count, int timeoutMs = 3000)
    {
        return PumpUntil([&] { return CTestConsoleDispatch::Connections().size() >= count; }, timeoutMs)
                   ? CTestConsoleDispatch::Connections().back()
                   : nullptr;
    }
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    CIOCPNet m_net;
    bool m_ok = false;
};
} // namespace ZirTest
