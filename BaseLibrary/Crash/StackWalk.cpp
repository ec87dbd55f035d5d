/*
 * Walks a stack from a saved context and turns addresses into function names and source lines,
 * using libunwind and libdw loaded at run time. Load looks up their functions and must come first;
 * the other methods cast the stored pointers back to the types declared in the headers. Walk needs
 * only the unwinder. BeginSymbols opens a libdwfl session over the running process, which Symbol,
 * SourceLine and ProgramHasDebugInfo consult through m_session until EndSymbols closes it.
 */
#include "BaseLibrary/Crash/StackWalk.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <libunwind.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
template <typename F>
F As(void* p)
{
    return reinterpret_cast<F>(p);
}

void* OpenLocal(const char* name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// Cuts the text to fit: with size 4, "hello" becomes "hel". The size must be at least 1, because
// the terminator takes a byte.
void CopyText(char* out, std::size_t size, const char* text)
{
    std::size_t n = std::strlen(text);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The debug-information reader's callbacks are filled in at run time, so the table lives here.
Dwfl_Callbacks g_callbacks = {};
// A null path makes libdwfl search its default places for separate debug files.
char* g_debugInfoPath = nullptr;
} // namespace

void CStackWalk::Load()
{
    // A library that does not load leaves its pointers as they were and is not reported. The
    // handles are kept open because the functions found must stay mapped.
    if (void* unwind = OpenLocal("libunwind.so.8"))
    {
        m_initLocal = dlsym(unwind, "_ULx86_64_init_local2");
        // The two init functions take different arguments, so the flag records which signature
        // Walk has to call through.
        m_initLocal2 = m_initLocal != nullptr;
        if (m_initLocal == nullptr)
            m_initLocal = dlsym(unwind, "_ULx86_64_init_local");
        m_step = dlsym(unwind, "_ULx86_64_step");
        m_getReg = dlsym(unwind, "_ULx86_64_get_reg");
    }
    if (void* dw = OpenLocal("libdw.so.1"))
    {
        m_begin = dlsym(dw, "dwfl_begin");
        m_end = dlsym(dw, "dwfl_end");
        m_procReport = dlsym(dw, "dwfl_linux_proc_report");
        m_reportEnd = dlsym(dw, "dwfl_report_end");
        m_addrModule = dlsym(dw, "dwfl_addrmodule");
        m_moduleAddrInfo = dlsym(dw, "dwfl_module_addrinfo");
        m_moduleGetSrc = dlsym(dw, "dwfl_module_getsrc");
        m_lineInfo = dlsym(dw, "dwfl_lineinfo");
        m_findElf = dlsym(dw, "dwfl_linux_proc_find_elf");
        m_findDebugInfo = dlsym(dw, "dwfl_standard_find_debuginfo");
        m_moduleGetDwarf = dlsym(dw, "dwfl_module_getdwarf");
    }
}

int CStackWalk::Walk(const ucontext_t& context, std::uint64_t* ips, std::uint64_t* frames, int maxFrames) const
{
    if (!CanWalk())
        return 0;
    unw_cursor_t cursor;
    // The walker reads the context; it is not changed.
    auto* start = const_cast<unw_context_t*>(reinterpret_cast<const unw_context_t*>(&context));
    // The signal-frame flag says that the context was saved by a signal. Its instruction pointer
    // is then the interrupted instruction itself, not a return address that lies after a call.
    const int rc = m_initLocal2 ? As<decltype(&unw_init_local2)>(m_initLocal)(&cursor, start, UNW_INIT_SIGNAL_FRAME)
                                : As<decltype(&unw_init_local)>(m_initLocal)(&cursor, start);
    if (rc != 0)
        return 0;
    const auto step = As<decltype(&unw_step)>(m_step);
    const auto getReg = As<decltype(&unw_get_reg)>(m_getReg);
    int count = 0;
    // Both limits apply: maxFrames is the room in the caller's arrays, MaxFrames this class's own
    // cap.
    while (count < maxFrames && count < MaxFrames)
    {
        unw_word_t ip = 0, sp = 0;
        if (getReg(&cursor, UNW_REG_IP, &ip) != 0 || getReg(&cursor, UNW_REG_SP, &sp) != 0 || sp == 0)
            break;
        ips[count] = ip;
        frames[count] = sp;
        ++count;
        // Zero means the outermost frame was reached, a negative value an error. The current frame
        // is already stored, so a failed step still leaves a usable partial trace.
        if (step(&cursor) <= 0)
            break;
    }
    return count;
}

bool CStackWalk::BeginSymbols()
{
    if (m_begin == nullptr || m_procReport == nullptr || m_reportEnd == nullptr || m_findElf == nullptr ||
        m_findDebugInfo == nullptr)
        return false;
    // The table is filled before dwfl_begin because the session keeps a pointer to it, which is
    // also why it has static lifetime.
    g_callbacks.find_elf = As<decltype(g_callbacks.find_elf)>(m_findElf);
    g_callbacks.find_debuginfo = As<decltype(g_callbacks.find_debuginfo)>(m_findDebugInfo);
    g_callbacks.debuginfo_path = &g_debugInfoPath;
    Dwfl* session = As<decltype(&dwfl_begin)>(m_begin)(&g_callbacks);
    if (session == nullptr)
        return false;
    // Modules are reported first and the report is then closed; lookups by address work only after
    // that. Both calls return 0 on success, and m_session is set only when both succeed.
    if (As<decltype(&dwfl_linux_proc_report)>(m_procReport)(session, getpid()) != 0 ||
        As<decltype(&dwfl_report_end)>(m_reportEnd)(session, nullptr, nullptr) != 0)
    {
        As<decltype(&dwfl_end)>(m_end)(session);
        return false;
    }
    m_session = session;
    return true;
}

bool CStackWalk::Symbol(std::uint64_t address, char* name, std::size_t size, std::uint64_t& displacement)
{
    const char* raw = nullptr;
    if (m_session != nullptr && m_addrModule != nullptr && m_moduleAddrInfo != nullptr)
    {
        if (Dwfl_Module* module = As<decltype(&dwfl_addrmodule)>(m_addrModule)(static_cast<Dwfl*>(m_session), address))
        {
            GElf_Off offset = 0;
            GElf_Sym symbol;
            raw = As<decltype(&dwfl_module_addrinfo)>(m_moduleAddrInfo)(module, address, &offset, &symbol, nullptr,
                                                                        nullptr, nullptr);
            displacement = offset;
        }
    }
    // Without a session or a match, the dynamic linker is asked. It knows only dynamic symbols, so
    // a static function may get the name of a nearby exported one or none.
    if (raw == nullptr)
    {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr)
            return false;
        raw = info.dli_sname;
        // The distance into the function: a symbol at 0x1000 and an address of 0x1010 give 16.
        displacement = address - reinterpret_cast<std::uint64_t>(info.dli_saddr);
    }
    int status = 0;
    // Names that are not mangled, such as main, make this fail, and the raw name is copied
    // instead. The result is allocated with malloc, so it is freed once copied.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    CopyText(name, size, status == 0 && demangled != nullptr ? demangled : raw);
    std::free(demangled);
    return true;
}

bool CStackWalk::SourceLine(std::uint64_t address, char* file, std::size_t size, unsigned& line)
{
    if (m_session == nullptr || m_addrModule == nullptr || m_moduleGetSrc == nullptr || m_lineInfo == nullptr)
        return false;
    Dwfl_Module* module = As<decltype(&dwfl_addrmodule)>(m_addrModule)(static_cast<Dwfl*>(m_session), address);
    if (module == nullptr)
        return false;
    Dwfl_Line* found = As<decltype(&dwfl_module_getsrc)>(m_moduleGetSrc)(module, address);
    if (found == nullptr)
        return false;
    int lineNumber = 0;
    const char* name =
        As<decltype(&dwfl_lineinfo)>(m_lineInfo)(found, nullptr, &lineNumber, nullptr, nullptr, nullptr);
    if (name == nullptr)
        return false;
    // The name belongs to the session, so it is copied out to outlive EndSymbols.
    CopyText(file, size, name);
    line = static_cast<unsigned>(lineNumber);
    return true;
}

bool CStackWalk::ProgramHasDebugInfo()
{
    if (m_session == nullptr || m_addrModule == nullptr || m_moduleGetDwarf == nullptr)
        return false;
    // This code is linked into the program, so its own address lies in the program's module.
    const auto here = reinterpret_cast<std::uint64_t>(&CopyText);
    Dwfl_Module* module = As<decltype(&dwfl_addrmodule)>(m_addrModule)(static_cast<Dwfl*>(m_session), here);
    if (module == nullptr)
        return false;
    Dwarf_Addr bias = 0;
    // A null result means that no DWARF data was found for the module, neither in it nor in a
    // separate debug file.
    return As<decltype(&dwfl_module_getdwarf)>(m_moduleGetDwarf)(module, &bias) != nullptr;
}

// Does nothing harmful without a session. Clearing m_session afterwards makes Symbol fall back to
// the dynamic linker and SourceLine return false, instead of using a freed session.
void CStackWalk::EndSymbols()
{
    if (m_session != nullptr && m_end != nullptr)
        As<decltype(&dwfl_end)>(m_end)(static_cast<Dwfl*>(m_session));
    m_session = nullptr;
}
