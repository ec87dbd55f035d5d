#include "ManageLibrary/Setup/BindServerID.h"


#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
// A scratch directory for one benchmark, removed afterwards.
struct ScratchDir
{
    std::filesystem::path path;
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zir-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const char* name) const { return (path / name).string(); }
};

// tallyman saves after every change; steward loads once at start. range(0) bindings.
void BM_BindFileSaveLoad(benchmark::State& state)
{
    ScratchDir dir;
    const std::string path = dir.File("bind.ini");
    CBindServerID table(path.c_str());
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
