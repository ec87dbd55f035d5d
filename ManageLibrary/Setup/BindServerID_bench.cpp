/*
 * Times one full round trip of the bind file, Save and then Load on the same table, with 100 and
 * with 10000 bindings.
 */
#include "ManageLibrary/Setup/BindServerID.h"

#include "bench/ScratchDir.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
using ZirBench::ScratchDir;

// tallyman saves after every change; steward loads once at start. range(0) bindings.
void BM_BindFileSaveLoad(benchmark::State& state)
{
    ScratchDir dir;
    const std::string path = dir.File("bind.ini");
    CBindServerID table(path.c_str());
    // RunID i pairs with ServerID 0x01000000 + i, so neither side repeats and no Bind is refused.
    for (std::int64_t i = 0; i < state.range(0); ++i)
        (void)table.Bind(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(0x01000000 + i));
    for (auto _ : state)
    {
        if (!table.Save() || !table.Load())
            state.SkipWithError("save or load failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BindFileSaveLoad)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
} // namespace
