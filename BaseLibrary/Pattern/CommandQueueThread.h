#pragma once
// A thread that runs the commands handed to it one by one, in hand-over order, outside any pulse.
// The owner starts it (CThread::Start, or the server framework's AddProcessThread) and keeps the
// object until the thread has ended. Add and Stop may be called from any thread.

#include "BaseLibrary/Pattern/Command.h"
#include "BaseLibrary/Thread/Thread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class CCommandQueueThread : public CThread
{
public:
    // maximum: the most commands that may wait at once (the semaphore's limit); it must be at
    // least 1, otherwise the object is not valid.
    explicit CCommandQueueThread(std::int32_t maximum);
    // Stops the thread, waits for it without limit, then destroys the commands still waiting.
    ~CCommandQueueThread() override;

    // True when the object can take commands. Any thread.
    bool IsValid() const;

    // Appends command and wakes the thread once. False (the caller keeps the command) when it is
    // null, the object is not valid, the thread was asked to stop, or maximum commands wait already.
    // Any thread.
    [[nodiscard]] bool Add(CCommand* command);

    // Number of commands waiting. Any thread.
    std::size_t GetCount() const;

    // Waits for a command or the stop signal; runs and destroys each command it takes. Returns 0
    // once stopped; commands still waiting then stay waiting.
    unsigned Run() override;
    // Signals the stop; the thread returns as soon as it is between two commands. Any thread.
    void Stop() override;

private:
    const std::int32_t m_maximum;               // constant after construction
    mutable std::mutex m_lock;
    std::condition_variable m_signal;           // stands for the stop event and the semaphore
    std::deque<CCommand*> m_waiting;            // guarded by m_lock
    std::int64_t m_semaphore = 0;               // guarded by m_lock; releases not yet taken
    bool m_stopped = false;                     // guarded by m_lock; manual-reset stop event
};
