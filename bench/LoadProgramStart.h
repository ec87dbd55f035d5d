#pragma once
// What the standalone load programs do before their run: take as many open files as the hard
// limit allows (they hold thousands of connections), and end their run cleanly on SIGTERM or
// SIGINT by raising a flag their loops watch.

#include <sys/resource.h>

#include <csignal>

namespace ZirBench
{
// Raised by SIGTERM or SIGINT once StartLoadProgram has run.
inline volatile std::sig_atomic_t g_quit = 0;

inline void StartLoadProgram()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGTERM, [](int) { g_quit = 1; });
    std::signal(SIGINT, [](int) { g_quit = 1; });
}
} // namespace ZirBench
