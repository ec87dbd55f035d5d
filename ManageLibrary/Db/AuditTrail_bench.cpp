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
// of one day; 3 the latest 200 records of every kind.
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
    default:
        filter.limit = 200;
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
BENCHMARK(BM_AuditFilteredQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
} // namespace
