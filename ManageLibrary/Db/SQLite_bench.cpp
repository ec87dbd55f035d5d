#include "ManageLibrary/Db/CastellanDB.h"

#include "BaseLibrary/Log/ServerLog.h"

#include "bench/ScratchDir.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
using ZirBench::ScratchDir;

// Start-up cost of castellan and the tools: opening a file that has all five tables.
void BM_CastellanDBInitializeExisting(benchmark::State& state)
{
    ScratchDir dir;
    const std::string path = dir.File("CastellanDB.dat");
    {
        CCastellanDB first;
        if (!first.Initialize(path.c_str()))
            state.SkipWithError("cannot create the database");
    }
    for (auto _ : state)
    {
        CCastellanDB db;
        benchmark::DoNotOptimize(db.Initialize(path.c_str()));
    }
}
BENCHMARK(BM_CastellanDBInitializeExisting)->Unit(benchmark::kMicrosecond);

// A bound INSERT of one run-path row; range(0) = 1 runs each in its own transaction (what the
// editors do per change, one file sync each), 0 batches them in one transaction.
void BM_BoundInsert(benchmark::State& state)
{
    ScratchDir dir;
    CCastellanDB db;
    if (!db.Initialize(dir.File("CastellanDB.dat").c_str()))
        state.SkipWithError("cannot create the database");
    CSQLite& sqlite = db.GetSQLite();
    const bool ownTransaction = state.range(0) != 0;
    if (!ownTransaction)
        (void)sqlite.ExecuteQuery("BEGIN");
    for (auto _ : state)
    {
        CSQLite::Dataset insert(sqlite, "INSERT INTO TblRunPath (PathID, RunPath) VALUES (NULL, ?)");
        if (!insert.Compile() || !insert.BindText(1, "D:/Server/Game/GameServer.exe") || !insert.Execute())
            state.SkipWithError("insert failed");
    }
    if (!ownTransaction)
        (void)sqlite.ExecuteQuery("COMMIT");
}
BENCHMARK(BM_BoundInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
} // namespace
