// A server stand-in for the agent's tests that uses what it is told to:
//   zir_busy_child MIB
// touches MIB mebibytes of memory, says "busy" on standard output and then keeps one core busy
// until it is killed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: zir_busy_child MIB\n");
        return 2;
    }
    const std::size_t bytes = std::max<std::size_t>(std::strtoull(argv[1], nullptr, 10) * 1024 * 1024, 4096);
    std::vector<char> memory(bytes);
    std::memset(memory.data(), 0x5A, memory.size());
    std::printf("busy\n");
    std::fflush(stdout);
    volatile unsigned long long sum = 0;
    for (std::size_t i = 0;; i = (i + 4096) % memory.size())
        sum = sum + static_cast<unsigned char>(memory[i]);
}
