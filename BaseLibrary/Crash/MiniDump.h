#pragma once
// Writes a minidump (the MDMP format) of the crashing thread from inside the signal handler:
// header, stream directory, system information, process id, the thread list with the crashing
// thread's x86-64 context and stack memory, the module list, the memory list, the exception
// record and the raw memory map. Everything is written with write(2) from fixed buffers.
// The exception record follows the Linux convention of the format's tools: code = signal
// number, flags = si_code, address = the faulting data address.

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

class CProcessMaps;

namespace MiniDump
{
constexpr std::uint32_t Signature = 0x504D444D; // "MDMP"
constexpr std::uint32_t Version = 0xA793;
constexpr std::uint32_t ThreadListStream = 3;
constexpr std::uint32_t ModuleListStream = 4;
constexpr std::uint32_t MemoryListStream = 5;
constexpr std::uint32_t ExceptionStream = 6;
constexpr std::uint32_t SystemInfoStream = 7;
constexpr std::uint32_t MiscInfoStream = 15;
constexpr std::uint32_t LinuxMapsStream = 0x47670009;
constexpr std::uint16_t ArchitectureAmd64 = 9;
constexpr std::uint32_t PlatformLinux = 0x8201;
constexpr std::uint32_t ContextSize = 1232;         // the AMD64 context record
constexpr std::uint32_t ContextRipOffset = 248;
constexpr std::uint32_t ContextRspOffset = 152;
constexpr std::uint32_t ElfCodeViewSignature = 0x4270454C; // "BpEL": ELF build id record
constexpr std::uint32_t StackBytes = 64 * 1024;    // at most this much of the stack above its pointer
} // namespace MiniDump

// Facts about the machine gathered when the report is enabled (reading them needs calls that
// are not signal-safe).
struct CSystemFacts
{
    unsigned processors = 1;
    unsigned kernelMajor = 0, kernelMinor = 0, kernelPatch = 0;
    char kernelText[512] = {}; // "Linux <release> <version> <machine>"
};

void GatherSystemFacts(CSystemFacts& facts);

struct CCrashState
{
    int signal = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
    pid_t threadId = 0;
};

// Writes the dump to fd (a new, empty file). False when a write failed.
bool WriteMiniDump(int fd, const CProcessMaps& maps, const CCrashState& crash, const CSystemFacts& facts);
