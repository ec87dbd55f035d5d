#pragma once
// Crash report of a server process. Once enabled, a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) on any thread leaves two files in the current directory:
//   "<program> YYYY-MM-DD hh,mm,ss.dmp"  a minidump of the crashing thread (MDMP format)
//   "<program> YYYY-MM-DD hh,mm,ss.txt"  a text report: exception, registers, call stack,
//                                        memory around the instruction and the stack, and the
//                                        application's own section (UserFunc)
// A crash in the same second replaces both. Afterwards the process ends with the signal's
// default action (or the handler that was installed before, such as a sanitizer's), so the exit
// status and a core dump still tell what happened.
//
// A child made by fork() starts with the report disabled (it would report under this program's
// name and flush a copy of its logs); it may call Enable() itself.
//
// The handler runs on an alternate signal stack, so a stack overflow is reported too: the thread
// that enables the report gets one, and so does every thread created after that.
//
// Signal safety: the dump, the basic information, the registers and the memory dumps are made
// with system calls and fixed buffers only. Symbol names, source lines and UserFunc are not
// signal-safe (they allocate and read files); a crash there is caught (the second-exception line,
// or the UserFunc line), and a watchdog ends the process if the report hangs.

#include <cstdint>

class CExceptionReport
{
public:
    static constexpr int TextAreaSize = 65535;
    // A report that has not finished after this long (a lock that is never released, say) is
    // cut short and the process ends with the signal.
    static constexpr unsigned DefaultWatchdogSeconds = 30;

    // Receives a text area and its size; returns the number of characters it wrote there
    // (0 or less: nothing). Called on the crashing thread, inside the signal handler.
    using UserFunc = int (*)(char* area, int size);

    // The one report of the process, created (and enabled) on first use. Not signal-safe; call
    // it early from the main thread, before other threads start.
    static CExceptionReport& GetInstance();

    // Installs the handlers unless this object's are installed; remembers the previous ones.
    void Enable();
    // Reinstalls the remembered handlers.
    void Disable();
    bool IsEnabled() const;
    void SetUserFunc(UserFunc func);
    void SetWatchdogSeconds(unsigned seconds);

    // The exception code and name a signal is reported with: a code and name of the report's
    // table where one fits, else the signal number and the system's text for the signal.
    // faultNearStack: the faulting address lies within reach of the stack pointer (a stack
    // overflow when the signal is SIGSEGV).
    struct ExceptionKind
    {
        std::uint32_t code;
        const char* name;
    };
    static ExceptionKind Classify(int signal, int siCode, bool faultNearStack);
    // The table's name for a code, or null.
    static const char* ExceptionName(std::uint32_t code);

    // Gives the calling thread an alternate signal stack if it has none (threads created after
    // Enable() get one at their start; this is for threads made earlier). Not signal-safe.
    static void PrepareThread();

    CExceptionReport(const CExceptionReport&) = delete;
    CExceptionReport& operator=(const CExceptionReport&) = delete;

private:
    CExceptionReport();
    ~CExceptionReport();
};
