#pragma once
// The call stack of the crashing thread and the names behind its addresses. The stack walker
// (libunwind) and the debug-information reader (libdw) are loaded at run time when the report
// is created, with their symbols kept local to them: linked in the ordinary way, the walker's
// own copy of the exception-unwinding interface would take the place of the compiler's for
// every exception the program throws. Either may be missing: without the walker there is no
// call stack; without the reader the symbol names come from the dynamic symbol tables (dladdr).

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

class CStackWalk
{
public:
    static constexpr int MaxFrames = 256;

    // Loads the libraries and looks their entry points up. Not signal-safe; call at start-up.
    void Load();
    bool CanWalk() const { return m_initLocal != nullptr && m_step != nullptr && m_getReg != nullptr; }

    // Walks from the interrupted context: the faulting instruction first, then the return
    // addresses. Stops at MaxFrames, when a step fails or the frame address is 0. Returns the
    // number of frames. Uses only the walker, which reads memory and the unwind tables.
    int Walk(const ucontext_t& context, std::uint64_t* ips, std::uint64_t* frames, int maxFrames) const;

    // Symbol names and source lines: allocates and reads files (not signal-safe).
    bool BeginSymbols();
    // name is the demangled symbol; displacement the distance of the address from its start.
    bool Symbol(std::uint64_t address, char* name, std::size_t size, std::uint64_t& displacement);
    // file and line of the address, when debug information has them.
    bool SourceLine(std::uint64_t address, char* file, std::size_t size, unsigned& line);
    void EndSymbols();
    // Whether the program's own debug information was found (in the program itself, or as a
    // detached file: /usr/lib/debug/.build-id/ from its debug package, or its debug link);
    // without it names come from the exported symbols only and there are no source lines.
    // Within BeginSymbols and EndSymbols.
    bool ProgramHasDebugInfo();

private:
    // Entry points of the walker.
    void* m_initLocal = nullptr; // with the signal-frame flag where the library has it
    bool m_initLocal2 = false;
    void* m_step = nullptr;
    void* m_getReg = nullptr;
    // Entry points of the debug-information reader.
    void* m_begin = nullptr;
    void* m_end = nullptr;
    void* m_procReport = nullptr;
    void* m_reportEnd = nullptr;
    void* m_addrModule = nullptr;
    void* m_moduleAddrInfo = nullptr;
    void* m_moduleGetSrc = nullptr;
    void* m_lineInfo = nullptr;
    void* m_findElf = nullptr;
    void* m_findDebugInfo = nullptr;
    void* m_moduleGetDwarf = nullptr;
    void* m_session = nullptr; // the open symbol session
};
