// Cost of one log entry, buffering and write-outs included (the network threads log on their
// own time, so this is what a logging call costs them).
#include "BaseLibrary/Log/ServerLog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
std::string BenchDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zir-logbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return "zir-logbench";
    return pattern + "/logs";
}

CServerLog& BenchLog()
{
    static std::string directory = BenchDirectory();
    static CServerLog log("Bench", directory.c_str());
    return log;
}

void BM_DetailedEntry(benchmark::State& state)
{
    CServerLog& log = BenchLog();
    int n = 0;
    for (auto _ : state)
        ZIR_LOG(log, LOG_DET, "SP:0x%p/DP:0x%p/IP:%15s/Connection closed %d", static_cast<void*>(&log),
                static_cast<void*>(&n), "127.0.0.1", ++n);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        log.Flush();
}
BENCHMARK(BM_DetailedEntry)->Threads(1)->Threads(4)->UseRealTime();

void BM_ShortEntry(benchmark::State& state)
{
    CServerLog& log = BenchLog();
    for (auto _ : state)
        log.Log(LOG_INF, "users %d / %d", 1234, 5678);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortEntry);
} // namespace
