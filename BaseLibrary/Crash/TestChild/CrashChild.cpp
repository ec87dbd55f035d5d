// Test program of the crash report: enables it and dies in the way its argument names.
//   zir_crash_child <how> [marker]
// Before crashing it logs "marker" (default "before the crash") to DefaultLog and SessionLog;
// the logs reach the disk only through the report's application callback.
// The faults are made with single instructions, so that no compiler check (such as a sanitizer's
// null or division check) gets in before the processor does.

#include "BaseLibrary/Crash/ExceptionReport.h"
#include "BaseLibrary/Crash/FlushLogsOnCrash.h"
#include "BaseLibrary/Log/ServerLog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
void NullWrite()
{
    asm volatile("xorl %%eax, %%eax\n\tmovl $1, (%%rax)" ::: "rax", "memory");
}

void DivideByZero()
{
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $7, %%eax\n\tcltd\n\tidivl %%ecx" ::: "rax", "rcx", "rdx");
}

void IllegalInstruction()
{
    asm volatile("ud2");
}

volatile int g_neverDeep = 1 << 30;

__attribute__((noinline)) int Recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < g_neverDeep)
        return Recurse(depth + 1) + frame[0];
    return frame[0];
}

const char* g_marker = "before the crash";

// The application section's own fault: a null write inside the callback.
int CrashingUserFunc(char*, int)
{
    NullWrite();
    return 0;
}

// Another thread dies while the report is being written.
int SecondCrashUserFunc(char*, int)
{
    std::thread([] { NullWrite(); }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
}

// Never returns: the report's watchdog has to end the process.
int HangingUserFunc(char*, int)
{
    for (;;)
        pause();
}

// Names the run, so a test can tell which crash wrote a report.
int MarkerUserFunc(char* area, int size)
{
    const int n = FlushLogsOnCrash(area, size);
    return n + std::snprintf(area + n, static_cast<std::size_t>(size - n), " [%s]", g_marker);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: zir_crash_child null|divide|overflow|overflow-thread|abort|illegal|"
                             "callback-crash|second-crash|callback-hang|fork [marker]\n");
        return 2;
    }
    const std::string how = argv[1];
    if (argc > 2)
        g_marker = argv[2];

    CExceptionReport& report = CExceptionReport::GetInstance();
    report.SetUserFunc(how == "callback-crash" ? CrashingUserFunc
                       : how == "second-crash" ? SecondCrashUserFunc
                       : how == "callback-hang" ? HangingUserFunc
                                                : MarkerUserFunc);
    if (how == "callback-hang")
        report.SetWatchdogSeconds(1);
    ZIR_LOG(DefaultLog, LOG_ERR, "%s", g_marker);
    ZIR_LOG(SessionLog, LOG_DET, "%s", g_marker);

    if (how == "null" || how == "callback-crash" || how == "second-crash" || how == "callback-hang")
        NullWrite();
    else if (how == "divide")
        DivideByZero();
    else if (how == "illegal")
        IllegalInstruction();
    else if (how == "abort")
        std::abort();
    else if (how == "overflow")
        return Recurse(0);
    else if (how == "fork")
    {
        // A forked child's crash is not this program's to report.
        const pid_t child = fork();
        if (child == 0)
            NullWrite();
        int status = 0;
        waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 1;
    }
    else if (how == "overflow-thread")
    {
        int result = 0;
        std::thread worker([&] { result = Recurse(0); });
        worker.join();
        return result;
    }
    std::fprintf(stderr, "zir_crash_child: unknown crash '%s'\n", how.c_str());
    return 2;
}
