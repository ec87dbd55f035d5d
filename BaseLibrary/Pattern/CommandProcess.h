#pragma once
// The list of console commands waiting to run. The main thread (console input, agent messages)
// appends; each pulse of a process thread takes the whole list over and runs it outside the lock,
// so a command added while a pulse runs waits for the next one. Owned by the server framework.

#include "BaseLibrary/Pattern/Command.h"

#include <mutex>
#include <vector>

class CCommandProcess
{
public:
    CCommandProcess();
    // Destroys every command still waiting, without running it.
    ~CCommandProcess();
    CCommandProcess(const CCommandProcess&) = delete;
    CCommandProcess& operator=(const CCommandProcess&) = delete;

    // Appends command; a null command is ignored. Any thread.
    void Add(CCommand* command);
    // Runs every waiting command in order, then destroys every one. Any thread; commands run on
    // the calling thread.
    void ProcessAll();
    // Number of commands waiting. Any thread.
    std::size_t GetCount() const;

private:
    mutable std::mutex m_lock;
    std::vector<CCommand*> m_waiting;   // guarded by m_lock
};
