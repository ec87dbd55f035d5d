#include "ManageLibrary/Db/AuditTrail.h"

#include "ManageLibrary/Db/CastellanDB.h"

#include "bench/ScratchDir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
using ZirBench::ScratchDir;

constexpr std::int64_t YearRecords = 1000000;
constexpr std::int64_t YearMs = 365LL * 24 * 3600 * 1000;

// A year of a busy farm: a million records from 40 operators over 2000 RunIDs, written through
// the trail in pulse-sized batches as castellan writes them. Made once for all the queries and
// its making timed and printed.
struct GeneratedYear
{
    ScratchDir dir;
    CCastellanDB db;
    std::int64_t start = CAuditTrail::NowMs() - YearMs;
    bool ok = false;

    GeneratedYear()
    {
        if (!db.Initialize(dir.File("CastellanDB.dat").c_str()))
            return;
        const auto began = std::chrono::steady_clock::now();
        CAuditTrail& trail = db.GetAuditTrail();
        constexpr const char* Kinds[] = {AuditKinds::Command, AuditKinds::Command, AuditKinds::Command,
                                         AuditKinds::Login,   AuditKinds::Logout,  AuditKinds::Rights,
                                         AuditKinds::Notice,  AuditKinds::Agent};
        for (std::int64_t i = 0; i < YearRecords; ++i)
        {
            AuditRecord r;
            r.timeMs = start + i * (YearMs / YearRecords);
            r.operatorID = "op" + std::to_string(i % 40);
            r.address = "10.0.0." + std::to_string(i % 40 + 1);
            r.kind = Kinds[i % 8];
            if (r.kind == AuditKinds::Command)
                r.runID = i % 2000;
            r.answer = 0;
            r.detail = "start";
            trail.Record(std::move(r));
            if (trail.GetWaiting() >= 500 && !trail.Flush())
                return;
        }
        ok = trail.Flush();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::fprintf(stderr, "generated %lld audit records in %.1f s (%.0f records/s)\n",
                     static_cast<long long>(YearRecords), seconds, YearRecords / seconds);
    }
};

GeneratedYear& Year()
{
    static GeneratedYear year;
    return year;
}

// range(0): 0 one operator's records of one week; 1 one RunID over the year; 2 one kind (notices)
// of one day; 3 the latest 200 records of every kind; the console's widest pages: 4 the latest
// 1001 commands, 5 the latest 1001 of an operator who has none, 6 the 1001 commands before the
// middle of the year.
void BM_AuditFilteredQuery(benchmark::State& state)
{
    GeneratedYear& year = Year();
    if (!year.ok)
    {
        state.SkipWithError("cannot generate the year of records");
        return;
    }
    constexpr std::int64_t Week = 7LL * 24 * 3600 * 1000;
    AuditFilter filter;
    switch (state.range(0))
    {
    case 0:
        filter.operatorID = "op7";
        filter.sinceMs = year.start + 20 * Week;
        filter.untilMs = year.start + 21 * Week;
        break;
    case 1:
        filter.runID = 1234;
        break;
    case 2:
        filter.kind = AuditKinds::Notice;
        filter.sinceMs = year.start + 30 * Week;
        filter.untilMs = year.start + 30 * Week + Week / 7;
        break;
    case 3:
        filter.limit = 200;
        break;
    case 4:
        filter.kind = AuditKinds::Command;
        filter.limit = 1001;
        break;
    case 5:
        filter.operatorID = "nobody";
        filter.limit = 1001;
        break;
    default:
        filter.kind = AuditKinds::Command;
        filter.beforeSeq = YearRecords / 2;
        filter.limit = 1001;
        break;
    }
    CAuditStore store(year.db.GetSQLite());
    std::size_t found = 0;
    for (auto _ : state)
    {
        std::vector<AuditRecord> records;
        if (!store.List(filter, records))
            state.SkipWithError("query failed");
        found = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["records"] = static_cast<double>(found);
}
BENCHMARK(BM_AuditFilteredQuery)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// One pulse's commit as castellan makes it: range(0) records in one transaction on a file in
// write-ahead-log mode; range(1) 1 with the library's default synchronous=FULL (the log is synced
// at every commit, as castellan runs), 0 with synchronous=NORMAL for comparison.
void BM_AuditPulseCommit(benchmark::State& state)
{
    ScratchDir dir;
    CCastellanDB db;
    if (!db.Initialize(dir.File("CastellanDB.dat").c_str()))
    {
        state.SkipWithError("cannot open the database");
        return;
    }
    if (state.range(1) == 0 && !db.GetSQLite().ExecuteQuery("PRAGMA synchronous=NORMAL"))
    {
        state.SkipWithError("cannot set synchronous");
        return;
    }
    CAuditTrail& trail = db.GetAuditTrail();
    std::int64_t runID = 0;
    for (auto _ : state)
    {
        for (std::int64_t i = 0; i < state.range(0); ++i)
        {
            AuditRecord r;
            r.operatorID = "op1";
            r.address = "10.0.0.1";
            r.kind = AuditKinds::Command;
            r.runID = ++runID % 2000;
            r.answer = 0;
            r.detail = "start on game-01 (ZIRGAMESERVER)";
            trail.Record(std::move(r));
        }
        if (!trail.Flush())
            state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AuditPulseCommit)->Args({1, 1})->Args({10, 1})->Args({100, 1})->Args({1, 0})->Args({10, 0})
    ->Unit(benchmark::kMillisecond);
} // namespace
