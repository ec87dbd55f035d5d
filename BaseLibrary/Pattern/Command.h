#pragma once
// A console command: one text typed by an operator (or forwarded by the agent) turned into an
// object that a process thread runs later. The command factory keeps one prototype per name and
// asks it for the object of each invocation (Clone); whoever ran the object ends its use with
// Destroy. A stateless command hands out one shared instance and its Destroy does nothing; a
// command with per-invocation state returns a new object from Clone and deletes it in Destroy.

#include <cstddef>

class CCommand
{
public:
    CCommand() = default;
    virtual ~CCommand() = default;
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    // Carries the command out. Runs on the thread that takes the command (a process thread for the
    // framework's command list, the queue thread for a CCommandQueueThread).
    virtual bool DoProcess() = 0;
    // Ends the use of the object after it ran or when it is dropped unrun. A command that lives on
    // returns true and does nothing.
    virtual bool Destroy() = 0;
    // The object for one invocation, made from the full command text (name and arguments; not
    // necessarily zero-terminated, length bytes). Null when it cannot be made.
    virtual CCommand* Clone(const char* text, std::size_t length) = 0;
};
