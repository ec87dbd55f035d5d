#pragma once
// The main thread's message queue of a server process, standing for its hidden window: any
// thread posts a message (number, word parameter, long parameter); the main thread takes them in
// posting order and runs its window procedure on each. A message may carry a clean-up routine for
// what its parameters own; it runs exactly once, after the message was handled or when it is
// dropped unhandled (queue destroyed or drained after the quit message).
// Registered message names map to stable numbers from 0xC000 within the process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

// Message numbers the server code shares with its handlers.
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_USER = 0x0400;

// The data block of a WM_COPYDATA message (the long parameter points to it).
struct COPYDATASTRUCT
{
    std::uintptr_t dwData;   // block type
    std::uint32_t cbData;    // bytes at lpData
    const void* lpData;
};

struct ZirMessage
{
    using CleanUp = void (*)(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    CleanUp cleanUp = nullptr;
};

class CMessageQueue
{
public:
    CMessageQueue();
    // Drops the messages still waiting (running their clean-up).
    ~CMessageQueue();
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    // Appends a message. False (and the clean-up runs at once) when message is WM_QUIT, which only
    // PostQuit may post. Any thread.
    [[nodiscard]] bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                            ZirMessage::CleanUp cleanUp = nullptr);
    // Appends the quit message with exitCode as its word parameter. Any thread.
    void PostQuit(int exitCode);

    // Takes the oldest message, waiting for one. False when it is the quit message (then out holds
    // it). Main thread.
    bool Get(ZirMessage& out);
    // Takes the oldest message without waiting. False when none waits. Main thread.
    bool Peek(ZirMessage& out);

    // Runs the message's clean-up, if any, and clears it. Call after handling a message taken with
    // Get or Peek. Main thread.
    static void Done(ZirMessage& message);

    // Drops every waiting message, running the clean-ups. Main thread.
    void DropAll();
    std::size_t GetCount() const;

    // Called on the posting thread after every post, under the queue's lock (so it must not use
    // the queue); a front end with its own event loop uses it to schedule taking the messages.
    // Any thread; once SetWakeup returns, the previous wakeup is not running and is never called
    // again.
    void SetWakeup(std::function<void()> wakeup);

    // The process-wide number of a message name: the same name gives the same number, 0xC000 and
    // up in order of first registration. 0 for a null or empty name. Any thread.
    static std::uint32_t RegisterMessage(const char* name);

private:
    void Append(const ZirMessage& message);

    mutable std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<ZirMessage> m_waiting;   // guarded by m_lock
    std::function<void()> m_wakeup;     // guarded by m_lock
};
