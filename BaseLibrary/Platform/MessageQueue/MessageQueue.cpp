/*
 * Post and PostQuit both go through Append into one deque under m_lock, and Get and Peek take from
 * its front. The taker gets a copy of the message and owes it a call to Done, which runs the
 * clean-up without the queue's lock. DropAll, which the destructor also uses, passes the unhandled
 * messages through Done in the same way.
 */
#include "BaseLibrary/Platform/MessageQueue/MessageQueue.h"

#include <string>
#include <unordered_map>

CMessageQueue::CMessageQueue() = default;

CMessageQueue::~CMessageQueue()
{
    DropAll();
}

bool CMessageQueue::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                         ZirMessage::CleanUp cleanUp)
{
    ZirMessage posted{message, wParam, lParam, cleanUp};
    // A refused message still counts as handed over: Done releases what its parameters own, so the
    // caller must not release it again after a false return.
    if (message == WM_QUIT)
    {
        Done(posted);
        return false;
    }
    Append(posted);
    return true;
}

void CMessageQueue::PostQuit(int exitCode)
{
    Append(ZirMessage{WM_QUIT, static_cast<std::uintptr_t>(exitCode), 0, nullptr});
}

void CMessageQueue::Append(const ZirMessage& message)
{
    // Everything under the lock: the main thread may take this very message and destroy the
    // queue (the quit message at shutdown) as soon as the lock is free.
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiting.push_back(message);
    m_posted.notify_one();
    if (m_wakeup)
        m_wakeup();
}

bool CMessageQueue::Get(ZirMessage& out)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The condition is tested before the first wait, so a message posted earlier is not missed,
    // and again after a spurious wake.
    m_posted.wait(guard, [this] { return !m_waiting.empty(); });
    out = m_waiting.front();
    m_waiting.pop_front();
    return out.message != WM_QUIT;
}

bool CMessageQueue::Peek(ZirMessage& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_waiting.empty())
        return false;
    out = m_waiting.front();
    m_waiting.pop_front();
    return true;
}

void CMessageQueue::Done(ZirMessage& message)
{
    if (message.cleanUp != nullptr)
    {
        ZirMessage::CleanUp cleanUp = message.cleanUp;
        // Cleared before the call, so a second Done on the same ZirMessage does nothing.
        message.cleanUp = nullptr;
        cleanUp(message.message, message.wParam, message.lParam);
    }
}

void CMessageQueue::DropAll()
{
    std::deque<ZirMessage> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapping the messages out lets the clean-ups run without the lock, so they may post;
        // what they post stays in the queue.
        dropped.swap(m_waiting);
    }
    for (ZirMessage& message : dropped)
        Done(message);
}

std::size_t CMessageQueue::GetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting.size();
}

void CMessageQueue::SetWakeup(std::function<void()> wakeup)
{
    // Declared before the guard, so the old wakeup is destroyed only after the lock is released.
    std::function<void()> previous;
    std::lock_guard<std::mutex> guard(m_lock);
    previous.swap(m_wakeup);
    m_wakeup = std::move(wakeup);
}

std::uint32_t CMessageQueue::RegisterMessage(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    // Never freed, so that code running during process exit still gets its numbers.
    static std::mutex* lock = new std::mutex;
    static auto* numbers = new std::unordered_map<std::string, std::uint32_t>;
    std::lock_guard<std::mutex> guard(*lock);
    auto [it, inserted] = numbers->try_emplace(name, 0);
    // The new name is already counted in size(), hence the minus one: the first name gets 0xC000,
    // the second 0xC001.
    if (inserted)
        it->second = 0xC000u + static_cast<std::uint32_t>(numbers->size() - 1);
    return it->second;
}
