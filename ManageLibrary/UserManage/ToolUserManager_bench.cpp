// Cost of one operator login check on the process thread: reading the account and verifying
// its argon2id hash (a wrong password does all of that work and leaves the logged-in list
// unchanged, so every iteration measures the same thing).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "bench/ScratchDir.h"

namespace
{
void BM_AuthorizeArgon2(benchmark::State& state)
{
    ZirBench::ScratchDir dir;
    if (!dir.Made())
    {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        CCastellanDB db;
        CToolUserManager users(db);
        ServerManage::UserInfo account{};
        std::strcpy(account.szID, "bench");
        std::strcpy(account.szPassword, "right-password");
        account.dwIP = 0x0100007Fu;
        if (!db.Initialize(dir.File("CastellanDB.dat").c_str()) || !users.AddUser(account))
        {
            state.SkipWithError("cannot prepare the account");
        }
        else
        {
            for (auto _ : state)
            {
                ServerManage::UserInfo request{};
                std::strcpy(request.szID, "bench");
                std::strcpy(request.szPassword, "wrong-password");
                request.dwIP = 0x0100007Fu;
                const std::uint16_t code = users.Authorize(nullptr, request);
                benchmark::DoNotOptimize(code);
                if (code != ServerManage::ERROR_WRONG_PASSWORD)
                    state.SkipWithError("unexpected login result");
            }
        }
    }
}
BENCHMARK(BM_AuthorizeArgon2)->Unit(benchmark::kMillisecond);
} // namespace
