/*
 * Turns a fatal signal into a dump file and a text report, then hands the signal to whatever
 * handled it before. The constructor gathers names and system facts into g_state before Enable
 * installs OnFatalSignal. The first crashing thread claims the reporter slot and runs Report,
 * which arms a watchdog, writes the dump and then the text sections through WriteText. A later
 * fault either jumps back out of UserFunc or closes the text early. The replaced pthread_create
 * gives new threads the alternate stack that the handler runs on.
 */
#include "BaseLibrary/Crash/ExceptionReport.h"

#include "BaseLibrary/Crash/ElfFile.h"
#include "BaseLibrary/Crash/MiniDump.h"
#include "BaseLibrary/Crash/ProcessMaps.h"
#include "BaseLibrary/Crash/SafeFormat.h"
#include "BaseLibrary/Log/JournalSink.h"
#include "BaseLibrary/Crash/StackWalk.h"
#include "BaseLibrary/Log/ServerLog.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
// g_state.previous runs parallel to this array: slot i keeps the earlier action of
// ReportedSignals[i], and SignalIndex finds the slot again for PassOn. A signal added here is
// installed, restored and passed on without further change, but Classify reports it by its plain
// number until it gets a case there.
constexpr int ReportedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t SignalCount = sizeof(ReportedSignals) / sizeof(ReportedSignals[0]);
// The handler's calls keep sizeable buffers on this stack, such as the 4096 bytes of notes in
// ReadElfFacts, and symbol look-up and UserFunc run on it as well.
constexpr std::size_t AltStackSize = 256 * 1024;
constexpr std::uint64_t StackReach = 64 * 1024;

const char* const Rule = "------------------------------------------------------------------------------\r\n";
const char* const DoubleRule = "==============================================================================\r\n";

// Everything the handler uses, prepared when the report is created. Plain static storage: the
// handler must not allocate, and the tables are large.
struct CReportState
{
    std::atomic<bool> enabled{false};
    struct sigaction previous[SignalCount] = {};
    std::atomic<CExceptionReport::UserFunc> userFunc{nullptr};
    std::atomic<unsigned> watchdogSeconds{CExceptionReport::DefaultWatchdogSeconds};

    char stem[CServerLog::MaxNameLength + 1] = {};
    char exePath[4096] = {};
    char user[256] = {};
    char computer[256] = {};
    CSystemFacts system;
    CStackWalk walk;
    CProcessMaps maps;
    // Shared by WriteFormatted and UserFunc, so what one leaves here must be written out before
    // the other runs. UserFunc is told of one byte less than there is; WriteFormatted uses that
    // byte for the terminator.
    char area[CExceptionReport::TextAreaSize + 1] = {};

    // Id of the thread that writes the report, 0 while there is none. It is not set back
    // afterwards, so a process writes one report at most.
    std::atomic<pid_t> reporter{0};
    // -1 while no text report is open. CloseText takes the descriptor out with an exchange, so
    // when the normal end, a second crash and the watchdog compete, one of them closes it and the
    // others find -1.
    std::atomic<int> textFd{-1};
    // For OnWatchdog, which receives only SIGALRM as its argument but has to end the process with
    // the original signal.
    volatile sig_atomic_t crashSignal = 0;

    // A fault inside UserFunc jumps back into the report.
    volatile sig_atomic_t inUserFunc = 0;
    // Usable only while WriteApplicationSection is running. Jumping here after that function has
    // returned is undefined, which is why inUserFunc is cleared on both ways out of UserFunc.
    sigjmp_buf userFuncJump;
    // The three nested values carry the second fault across the jump, because siglongjmp abandons
    // the handler call that received its info and context.
    volatile sig_atomic_t nestedSignal = 0;
    volatile sig_atomic_t nestedCode = 0;
    volatile sig_atomic_t nestedNearStack = 0;

    std::uint64_t ips[CStackWalk::MaxFrames] = {};
    std::uint64_t frames[CStackWalk::MaxFrames] = {};
    char symbol[1024] = {};
    char source[1024] = {};

    // The key's value in each thread is the base of the whole mapping, guard page included, as
    // FreeAltStack needs it for munmap.
    pthread_key_t altStackKey = 0;
    std::atomic<bool> altStackKeyMade{false};
};

CReportState g_state;

pid_t ThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Cuts the text to size - 1 characters and terminates it; a null text gives an empty string. size
// must be at least 1, since size - 1 would wrap at 0.
void CopyText(char* out, std::size_t size, const char* text)
{
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n >= size)
        n = size - 1;
    if (n > 0)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

// ---- writing the text report ------------------------------------------------------------------

void WriteText(const char* text, std::size_t length)
{
    const int fd = g_state.textFd.load();
    while (fd >= 0 && length > 0)
    {
        // A write can take only part of the text or be interrupted by another signal; both cases
        // go on with what is left. Other errors and a write of 0 bytes drop the rest, because a
        // retry could loop forever.
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void WriteText(const char* text)
{
    WriteText(text, std::strlen(text));
}

// Formats into the text area and writes it; false when it did not fit (the caller writes the
// section's failure line instead).
bool WriteFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool WriteFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = SafeVFormat(g_state.area, sizeof(g_state.area), format, args);
    va_end(args);
    // The area holds 65536 bytes with the terminator, so a text of 65535 characters still fits and
    // one of 65536 does not.
    if (n < 0 || n >= static_cast<int>(sizeof(g_state.area)))
        return false;
    WriteText(g_state.area, static_cast<std::size_t>(n));
    return true;
}

void WriteSectionHeader(const char* title)
{
    WriteText(Rule);
    WriteText("    ");
    WriteText(title);
    WriteText("\r\n");
    WriteText(Rule);
    WriteText("\r\n");
}

std::uint64_t Reg(const ucontext_t& uc, int reg)
{
    // The saved registers are signed; the cast gives the unsigned values that the hex formats and
    // the address arithmetic need.
    return static_cast<std::uint64_t>(uc.uc_mcontext.gregs[reg]);
}

// The section number and offset of an address in its module (both 0 when not found).
void SectionOf(std::uint64_t address, const char*& modulePath, unsigned& section, std::uint64_t& offset)
{
    modulePath = "";
    section = 0;
    offset = 0;
    const CModule* module = g_state.maps.FindModule(address);
    if (module == nullptr)
        return;
    // Set before the file is opened, so a module whose file cannot be read is still named, with
    // 0000:00000000 as the place. The string is borrowed from the module entry, not copied.
    modulePath = module->path;
    CElfFacts facts;
    if (!ReadElfFacts(module->path, facts))
        return;
    // Takes the load position out of the address. With base 0x555555554000 and a first segment at
    // 0, address 0x555555555139 becomes 0x1139; if the section there starts at 0x1060, the offset
    // is 0xd9. A program linked for a fixed address has the same value in base and
    // firstLoadAddress, so its address stays as it is.
    const std::uint64_t fileAddress = address - module->base + facts.firstLoadAddress;
    if (!FindElfSection(module->path, fileAddress, section, offset))
        section = 0, offset = 0;
}

void WriteBasicInformation(const CExceptionReport::ExceptionKind& kind, const ucontext_t& uc)
{
    // The "Fault Address" of the report is the instruction pointer, not the memory address the
    // instruction touched. Section and offset do not depend on where the module was loaded, so
    // they can be compared between runs.
    const std::uint64_t ip = Reg(uc, REG_RIP);
    const char* modulePath = "";
    unsigned section = 0;
    std::uint64_t offset = 0;
    SectionOf(ip, modulePath, section, offset);
    if (!WriteFormatted("%s    Basic Information\r\n%s\r\n"
                        "Program Name : %s\r\nEXE          : %s\r\nUser         : %s\r\nComputer     : %s\r\n\r\n"
                        "Program      : %s\r\nException    : %08x (%s)\r\nFault Address: %08lx %02X:%08lx\r\n\r\n\r\n",
                        Rule, Rule, g_state.stem, g_state.exePath, g_state.user, g_state.computer, modulePath,
                        kind.code, kind.name, ip, section, offset))
        WriteText("Failed to write basic info.\r\n\r\n");
}

void WriteRegisters(const ucontext_t& uc)
{
    // The kernel packs four 16-bit selectors into this one slot, CS lowest. 0x002B000000000033
    // gives CS 0033, GS 0000, FS 0000 and SS 002B.
    const std::uint64_t segments = Reg(uc, REG_CSGSFS);
    const unsigned cs = segments & 0xFFFF, gs = (segments >> 16) & 0xFFFF, fs = (segments >> 32) & 0xFFFF,
                   ss = (segments >> 48) & 0xFFFF;
    if (!WriteFormatted("%s    x86-64 Registers\r\n%s\r\n"
                        "RAX=%016lx  RBX=%016lx  RCX=%016lx  RDX=%016lx\r\n"
                        "RSI=%016lx  RDI=%016lx  RBP=%016lx\r\n"
                        "R8 =%016lx  R9 =%016lx  R10=%016lx  R11=%016lx\r\n"
                        "R12=%016lx  R13=%016lx  R14=%016lx  R15=%016lx\r\n"
                        "FS =%04X      GS:%04X\r\n"
                        "CS:RIP=%04X:%016lx\r\n"
                        "SS:RSP=%04X:%016lx\r\n"
                        "Flags=%08lx\r\n\r\n\r\n",
                        Rule, Rule, Reg(uc, REG_RAX), Reg(uc, REG_RBX), Reg(uc, REG_RCX), Reg(uc, REG_RDX),
                        Reg(uc, REG_RSI), Reg(uc, REG_RDI), Reg(uc, REG_RBP), Reg(uc, REG_R8), Reg(uc, REG_R9),
                        Reg(uc, REG_R10), Reg(uc, REG_R11), Reg(uc, REG_R12), Reg(uc, REG_R13), Reg(uc, REG_R14),
                        Reg(uc, REG_R15), fs, gs, cs, Reg(uc, REG_RIP), ss, Reg(uc, REG_RSP), Reg(uc, REG_EFL)))
        WriteText("Failed to write registers info.\r\n\r\n");
}

// One call-stack line. Symbol look-up is the part of the report that is not signal-safe.
bool WriteFrame(std::uint64_t ip, std::uint64_t frame, bool faulting)
{
    // A return address points after its call; the call itself names the caller's line.
    const std::uint64_t lookup = faulting || ip == 0 ? ip : ip - 1;
    char column[1200];
    std::uint64_t displacement = 0;
    int n = 0;
    if (g_state.walk.Symbol(lookup, g_state.symbol, sizeof(g_state.symbol), displacement))
    {
        char named[1100];
        // The look-up was made one byte early for a return address, so that byte is added back. A
        // return to 0x1005 in a function at 0x1000 is looked up as 0x1004, gives displacement 4
        // and prints +0x5, which agrees with the address column.
        SafeFormat(named, sizeof(named), "%s+0x%lx", g_state.symbol, faulting ? displacement : displacement + 1);
        n = SafeFormat(column, sizeof(column), "%-30s", named);
    }
    else
    {
        const char* modulePath = "";
        unsigned section = 0;
        std::uint64_t offset = 0;
        // Without a symbol the line shows section, offset and module path, which can be resolved
        // later against the same file. The offset belongs to lookup, so for a caller's frame it is
        // one below that of the return address in the first column.
        SectionOf(lookup, modulePath, section, offset);
        n = SafeFormat(column, sizeof(column), "%04X:%08lx                   %s", section, offset, modulePath);
    }
    if (n < 0)
        return false;
    unsigned line = 0;
    const bool haveLine = g_state.walk.SourceLine(lookup, g_state.source, sizeof(g_state.source), line);
    return haveLine ? WriteFormatted("%08lx  %08lx  %s  %s line %u\r\n", ip, frame, column, g_state.source, line)
                    : WriteFormatted("%08lx  %08lx  %s\r\n", ip, frame, column);
}

// The addresses are all collected before the first one is turned into a name, and each frame is
// written as soon as it is formatted. If look-up faults on the sixth frame, OnFatalSignal closes
// the text with the first five already in the file.
void WriteCallStack(const ucontext_t& uc)
{
    WriteFormatted("%s    Call Stack (%s)\r\n%s\r\nAddress   Frame     Function                        SourceFile\r\n",
                   Rule, "Short", Rule);
    const int count = g_state.walk.Walk(uc, g_state.ips, g_state.frames, CStackWalk::MaxFrames);
    const bool symbols = g_state.walk.BeginSymbols();
    bool ok = count > 0;
    // The first address is taken as the instruction that crashed, the others as return addresses.
    // A frame that cannot be written ends the list and leads to the failure line below.
    for (int i = 0; i < count && ok; ++i)
        ok = WriteFrame(g_state.ips[i], g_state.frames[i], i == 0);
    // A stripped program names only its exported functions and no source line: say what is missing.
    const bool debugInfo = symbols && g_state.walk.ProgramHasDebugInfo();
    // The question about debug information has to come before this call, since it belongs to the
    // look-up session that ends here.
    g_state.walk.EndSymbols();
    if (count > 0 && !debugInfo)
        WriteFormatted("No debug information for %s: function names are the exported ones only, without source "
                       "lines. Install its debug package (zir-<package>-dbgsym) for both.\r\n",
                       ProgramBaseName());
    if (ok)
        WriteText("\r\n\r\n");
    else
        WriteText("Failed to write stack details.\r\n\r\n");
    WriteText("\r\n\r\n\r\n");
}

// Hex dump lines of 16 bytes; positions past the size, and bytes that cannot be read, show as
// "??" and a blank.
void WriteHexDump(std::uint64_t address, int size)
{
    for (int at = 0; at < size; at += 16)
    {
        unsigned char bytes[16];
        const int wanted = size - at < 16 ? size - at : 16;
        const int readable = static_cast<int>(SafeReadMemory(bytes, address + at, static_cast<std::size_t>(wanted)));
        // Enough for the longest line: 18 characters of address, 48 of bytes, 3 and 1 of spacing,
        // 16 of text and 2 of line end make 88.
        char line[128];
        int n = SafeFormat(line, sizeof(line), "%08lX: ", address + at);
        for (int i = 0; i < 16; ++i)
        {
            if (i == 8)
                n += SafeFormat(line + n, sizeof(line) - n, "   ");
            n += i < readable ? SafeFormat(line + n, sizeof(line) - n, "%02X ", bytes[i])
                              : SafeFormat(line + n, sizeof(line) - n, "?? ");
        }
        n += SafeFormat(line + n, sizeof(line) - n, " ");
        // The test against readable comes first because bytes holds nothing defined beyond it. Of
        // the rest, printable ASCII (0x20 to 0x7E) is shown as it is, so a stray control character
        // cannot break the line.
        for (int i = 0; i < 16; ++i)
            line[n++] = i >= readable ? ' ' : (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
        line[n++] = '\r';
        line[n++] = '\n';
        WriteText(line, static_cast<std::size_t>(n));
    }
}

void WriteMemoryDump(const ucontext_t& uc)
{
    const std::uint64_t ip = Reg(uc, REG_RIP);
    const std::uint64_t sp = Reg(uc, REG_RSP);
    WriteFormatted("%s    Memory Dump\r\n%s\r\nCode: %d bytes starting at (RIP = %08lX)\r\n", Rule, Rule, 16, ip);
    WriteHexDump(ip, 16);
    WriteFormatted("\r\nStack: %d bytes starting at (RSP = %08lX)\r\n", 1024, sp);
    // Rounded down so that the lines start at multiples of 16: RSP 0x7FFD1238 starts the dump at
    // 0x7FFD1230. The heading keeps the exact value, and up to 15 bytes below the stack pointer
    // are shown. 1024 bytes make 64 lines.
    WriteHexDump(sp & ~static_cast<std::uint64_t>(15), 1024);
    WriteText("\r\n\r\n");
}

bool NearStack(const siginfo_t* info, const ucontext_t* uc)
{
    if (info == nullptr || uc == nullptr)
        return false;
    const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
    const std::uint64_t sp = Reg(*uc, REG_RSP);
    // True within 64 KiB on either side of the stack pointer. The reach is added on both sides of
    // the comparison, because sp - StackReach would wrap for a small sp. A null pointer access
    // fails the first test, as 0 + 0x10000 is far below a normal stack, and so stays an access
    // violation.
    return address + StackReach >= sp && address <= sp + StackReach;
}

void WriteApplicationSection(CExceptionReport::UserFunc func)
{
    WriteSectionHeader("Application-specific log");
    g_state.inUserFunc = 1;
    // Returns 0 on the way in and 1 when OnFatalSignal jumps back after a fault in func. The calls
    // in between are dropped without clean-up, so a lock that func held stays locked; what follows
    // must not depend on it.
    if (sigsetjmp(g_state.userFuncJump, 1) == 0)
    {
        const int n = func(g_state.area, CExceptionReport::TextAreaSize);
        g_state.inUserFunc = 0;
        // A count above the area's size is cut to it, so that WriteText does not read past the
        // area: a result of 70000 writes 65535 characters.
        if (n > 0)
            WriteText(g_state.area, static_cast<std::size_t>(n < CExceptionReport::TextAreaSize ? n : CExceptionReport::TextAreaSize));
    }
    else
    {
        g_state.inUserFunc = 0;
        const CExceptionReport::ExceptionKind kind =
            CExceptionReport::Classify(g_state.nestedSignal, g_state.nestedCode, g_state.nestedNearStack != 0);
        // Whatever func had put into the area is overwritten by this line. The code is printed as
        // a signed number, so 0xC0000005 appears as -1073741819.
        WriteFormatted("Exception occured by UserFunc : ExceptionCode : %d - %s", static_cast<int>(kind.code), kind.name);
    }
    WriteText("\r\n\r\n");
    WriteText(DoubleRule);
}

// ---- ending the process -----------------------------------------------------------------------

std::size_t SignalIndex(int signal)
{
    for (std::size_t i = 0; i < SignalCount; ++i)
        if (ReportedSignals[i] == signal)
            return i;
    return SignalCount;
}

// Hands the signal to what was installed before (normally the default action) and lets it act:
// a fault raised by an instruction comes back when the handler returns and the instruction runs
// again, so a core dump shows the real place; a sent signal is sent again.
void PassOn(int signal, const siginfo_t* info)
{
    const std::size_t index = SignalIndex(signal);
    // The earlier action must be in place before the signal comes back. With OnFatalSignal still
    // installed, a repeated fault would enter it again and again without ending the process.
    if (index < SignalCount)
        sigaction(signal, &g_state.previous[index], nullptr);
    // A code above 0 marks a fault the kernel raised for an instruction, and returning is enough
    // to meet it again. SIGABRT is sent in either case, since no instruction would repeat it.
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        // The signal goes to this very thread, so it must not be blocked here, or it would stay
        // pending and the thread would run on.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        syscall(SYS_tgkill, getpid(), ThreadId(), signal);
    }
}

void CloseText(const char* lastLine)
{
    const int fd = g_state.textFd.exchange(-1);
    if (fd < 0)
        return;
    if (lastLine != nullptr)
    {
        // Written directly, because WriteText would already find -1 in textFd.
        ssize_t n = write(fd, lastLine, std::strlen(lastLine));
        (void)n;
    }
    close(fd);
}

// Ends a report that hangs, on whichever thread receives SIGALRM. It installs the default action
// instead of the remembered one, so no further handler gets a chance to hang. raise targets the
// calling thread, hence the unblocking before it. _exit is the last resort if the process survives
// that, with the shell's status for a signal: 139 for SIGSEGV (11).
void OnWatchdog(int)
{
    CloseText("Report timed out. EXITING NOW!\r\n");
    const int signal = g_state.crashSignal != 0 ? g_state.crashSignal : SIGABRT;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// tm counts years from 1900 and months from 0, hence the two additions. Report passes the same t
// for the announcement and for both files, so the announced names match those on disk even if the
// second changes meanwhile.
void FormatFileName(char* out, std::size_t size, const tm& t, const char* extension)
{
    SafeFormat(out, size, "%s %04d-%02d-%02d %02d,%02d,%02d%s", g_state.stem, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec, extension);
}

// One line on standard error before the report is written (so that even a report that hangs
// leaves it), naming both files with their directory: under a service manager it is the journal's
// line that tells the operator where to look, at the journal's critical priority.
void AnnounceReport(int signal, const tm& t)
{
    char directory[1024];
    // The files are opened by bare name, so the current directory is where they land. If it cannot
    // be read, or does not fit, the line names them relative to ".".
    if (getcwd(directory, sizeof(directory)) == nullptr)
        SafeFormat(directory, sizeof(directory), ".");
    char dumpName[CServerLog::MaxNameLength + 64];
    char textName[CServerLog::MaxNameLength + 64];
    FormatFileName(dumpName, sizeof(dumpName), t, ".dmp");
    FormatFileName(textName, sizeof(textName), t, ".txt");
    char line[2 * sizeof(directory) + 4 * CServerLog::MaxNameLength];
    const int n = SafeFormat(line, sizeof(line), "%s%s: crashed (signal %d); crash report %s/%s and dump %s/%s\n",
                             CJournalSink::IsInstalled() ? "<2>" : "", g_state.stem, signal, directory, textName,
                             directory, dumpName);
    if (n > 0)
    {
        // n can exceed the buffer when the text was cut, so the length is limited to what the
        // buffer holds without its terminator.
        const ssize_t written = write(2, line, static_cast<std::size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
        (void)written;
    }
}

void Report(int signal, const siginfo_t* info, const ucontext_t* uc)
{
    // Stored before the alarm is armed, so the watchdog finds the signal whenever it fires.
    g_state.crashSignal = signal;
    struct sigaction watchdog = {};
    watchdog.sa_handler = OnWatchdog;
    sigemptyset(&watchdog.sa_mask);
    watchdog.sa_flags = SA_ONSTACK;
    sigaction(SIGALRM, &watchdog, nullptr);
    // Armed before the first step that can block: if the crashed thread itself holds the time-zone
    // lock, localtime_r below waits forever and only the alarm ends the process.
    alarm(g_state.watchdogSeconds.load());

    // Local time of the file names. localtime_r takes the C library's time-zone lock.
    const time_t now = time(nullptr);
    tm t = {};
    localtime_r(&now, &t);
    char name[CServerLog::MaxNameLength + 64];

    // Read before the dump and the text, as WriteMiniDump and SectionOf both work from this table.
    g_state.maps.Read();
    CCrashState crash;
    crash.signal = signal;
    crash.info = info;
    crash.context = uc;
    crash.threadId = ThreadId();
    AnnounceReport(signal, t);
    FormatFileName(name, sizeof(name), t, ".dmp");
    // The dump comes before the text, so a crash in symbol look-up or in UserFunc finds it already
    // closed. If it cannot be opened, the text is still attempted.
    const int dump = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dump >= 0)
    {
        WriteMiniDump(dump, g_state.maps, crash, g_state.system);
        close(dump);
    }

    FormatFileName(name, sizeof(name), t, ".txt");
    const int text = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (text < 0)
        return;
    // From here on WriteText has a target, and a second crash or the watchdog can add its closing
    // line.
    g_state.textFd = text;

    const CExceptionReport::ExceptionKind kind =
        CExceptionReport::Classify(signal, info != nullptr ? info->si_code : 0, NearStack(info, uc));
    WriteText(DoubleRule);
    WriteText("\r\n");
    if (uc != nullptr)
    {
        WriteBasicInformation(kind, *uc);
        WriteRegisters(*uc);
        if (g_state.walk.CanWalk())
        {
            WriteCallStack(*uc);
            WriteMemoryDump(*uc);
        }
    }
    // Last of all the sections, so that a UserFunc which hangs or damages memory finds the others
    // already written.
    if (CExceptionReport::UserFunc func = g_state.userFunc.load())
        WriteApplicationSection(func);
    CloseText(nullptr);
    // Cancels the watchdog, so it cannot cut short an earlier handler that PassOn is about to give
    // the signal to.
    alarm(0);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = ThreadId();
    pid_t expected = 0;
    // On failure, expected receives the id of the thread that holds the slot. The next branch uses
    // it to tell a fault inside this thread's own UserFunc from a crash on another thread, which
    // must not jump into a stack that is not its own.
    if (g_state.reporter.compare_exchange_strong(expected, self))
    {
        Report(signal, info, static_cast<const ucontext_t*>(context));
    }
    else if (expected == self && g_state.inUserFunc != 0)
    {
        g_state.nestedSignal = signal;
        g_state.nestedCode = info != nullptr ? info->si_code : 0;
        g_state.nestedNearStack = NearStack(info, static_cast<const ucontext_t*>(context)) ? 1 : 0;
        // Does not reach PassOn: the first crash is still being handled, and its own call passes
        // the first signal on once Report returns.
        siglongjmp(g_state.userFuncJump, 1);
    }
    else
    {
        // A second exception while reporting, on this thread or another.
        CloseText("Exception occured AGAIN! EXITING NOW!\r\n");
    }
    PassOn(signal, info);
    // The handler can return to the interrupted code, which must not see errno changed by the
    // calls made here.
    errno = savedErrno;
}

// ---- alternate signal stacks ------------------------------------------------------------------

// At thread exit. A stack that is in use (a thread that ends inside a signal handler), or that
// someone else has replaced or switched off meanwhile, is left alone.
void FreeAltStack(void* base)
{
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    stack_t current = {};
    // The comparison adds a page because PrepareThread starts the stack above the guard page,
    // while base is the start of the mapping.
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & (SS_ONSTACK | SS_DISABLE)) != 0 ||
        current.ss_sp != static_cast<char*>(base) + page)
        return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    // Switched off before it is unmapped, so that a signal later in the thread's exit does not run
    // on memory that is gone. If switching off fails, the mapping is kept.
    if (sigaltstack(&off, nullptr) == 0)
        munmap(base, AltStackSize + page);
}

void MakeAltStackKey()
{
    // PrepareThread is static and can run before the report object exists, so it asks for the key
    // as well as the constructor; the exchange lets only one call create it.
    if (!g_state.altStackKeyMade.exchange(true))
        pthread_key_create(&g_state.altStackKey, FreeAltStack);
}

// Takes the caller's routine and argument to StartThread, because a new thread receives a single
// pointer.
struct CThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* StartThread(void* raw)
{
    // The new thread owns what pthread_create handed it.
    const CThreadStart start = *std::unique_ptr<CThreadStart>(static_cast<CThreadStart*>(raw));
    // The heap copy is already freed here, so a routine that leaves through pthread_exit does not
    // leak it. The stack is set up first, so it is there for the whole run of the routine.
    CExceptionReport::PrepareThread();
    return start.routine(start.argument);
}

// False until Enable sets it, so threads created earlier, even during start-up, go straight to the
// system's function.
std::atomic<bool> g_giveThreadsAltStacks{false};

// A child made by fork() is another process: a crash there would write files under this
// program's name and flush a copy of this process's buffered log entries. It does not report
// unless it enables the report itself.
void DisableInForkedChild()
{
    CExceptionReport::GetInstance().Disable();
}
} // namespace

// Every thread created while the report is enabled starts with an alternate signal stack, so a
// stack overflow on it is reported too. The system's own function does the work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT continues the search after this object. A search from the start could find this
    // same function, and it would call itself without end.
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr)
        return EAGAIN;
    if (!g_giveThreadsAltStacks.load(std::memory_order_relaxed))
        return real(thread, attributes, routine, argument);
    std::unique_ptr<CThreadStart> start(new (std::nothrow) CThreadStart{routine, argument});
    // Without memory for the hand-over the thread still starts, only without an alternate stack.
    if (!start)
        return real(thread, attributes, routine, argument);
    const int rc = real(thread, attributes, StartThread, start.get());
    // StartThread may have run and deleted the object by now, so release only forgets the pointer.
    // On failure StartThread does not run, and the unique_ptr frees the object.
    if (rc == 0)
        (void)start.release();   // the thread's now
    return rc;
}

void CExceptionReport::PrepareThread()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0)
        return;
    const bool mainThread = ThreadId() == getpid();
    // A stack someone else installed stays (a sanitizer frees its own at thread exit), except a
    // small one on the main thread, which never exits that way.
    if ((current.ss_flags & SS_DISABLE) == 0 && (!mainThread || current.ss_size >= AltStackSize))
        return;
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    // One page more than the stack, for the guard. Stacks grow downwards, so the guard is the
    // lowest page: with 4096-byte pages the mapping has 266240 bytes and the stack starts at base
    // + 4096.
    void* base = mmap(nullptr, AltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return;
    mprotect(base, page, PROT_NONE); // an overflow of the signal stack faults instead of writing below it
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = AltStackSize;
    if (sigaltstack(&stack, nullptr) != 0)
    {
        munmap(base, AltStackSize + page);
        return;
    }
    if (!mainThread)
    {
        // Key destructors run at thread exit, which is when FreeAltStack returns the mapping. The
        // main thread stores no value, so its stack stays for the life of the process.
        MakeAltStackKey();
        pthread_setspecific(g_state.altStackKey, base);
    }
}

// ---- the report object ------------------------------------------------------------------------

CExceptionReport& CExceptionReport::GetInstance()
{
    static CExceptionReport instance;
    return instance;
}

// Does the work that a handler cannot, such as the user look-up, which may allocate and take
// locks. Enable comes last, so the handlers find these fields filled.
CExceptionReport::CExceptionReport()
{
    CopyText(g_state.stem, sizeof(g_state.stem), ProgramBaseName());
    const ssize_t n = readlink("/proc/self/exe", g_state.exePath, sizeof(g_state.exePath) - 1);
    // readlink does not terminate its result, and the byte held back above makes room for that. A
    // failure (-1) gives an empty path.
    g_state.exePath[n > 0 ? n : 0] = '\0';
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        CopyText(g_state.user, sizeof(g_state.user), found->pw_name);
    else
        SafeFormat(g_state.user, sizeof(g_state.user), "%u", static_cast<unsigned>(geteuid()));
    // If uname fails, the computer name stays empty.
    utsname name;
    if (uname(&name) == 0)
        CopyText(g_state.computer, sizeof(g_state.computer), name.nodename);
    GatherSystemFacts(g_state.system);
    g_state.walk.Load();
    MakeAltStackKey();
    pthread_atfork(nullptr, nullptr, DisableInForkedChild);
    Enable();
}

CExceptionReport::~CExceptionReport()
{
    Disable();
    CloseText("Exception occured AGAIN! EXITING NOW!\r\n");
}

void CExceptionReport::Enable()
{
    // A second pass through the loop would store OnFatalSignal in previous, and PassOn would then
    // hand the signal back to this handler instead of the earlier one.
    if (g_state.enabled.exchange(true))
        return;
    // The stack comes before the handlers, as SA_ONSTACK has no effect on a thread without one.
    PrepareThread();
    g_giveThreadsAltStacks = true;
    struct sigaction action = {};
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER: a fault while reporting reaches the handler again (the second-exception line)
    // instead of killing the process silently.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (std::size_t i = 0; i < SignalCount; ++i)
        sigaction(ReportedSignals[i], &action, &g_state.previous[i]);
}

void CExceptionReport::Disable()
{
    // Without an Enable before it, previous holds zeros, which mean the default action, and
    // restoring them would remove handlers that others installed. Alternate stacks already handed
    // out stay in place.
    if (!g_state.enabled.exchange(false))
        return;
    g_giveThreadsAltStacks = false;
    for (std::size_t i = 0; i < SignalCount; ++i)
        sigaction(ReportedSignals[i], &g_state.previous[i], nullptr);
}

bool CExceptionReport::IsEnabled() const
{
    return g_state.enabled.load();
}

void CExceptionReport::SetUserFunc(UserFunc func)
{
    g_state.userFunc = func;
}

void CExceptionReport::SetWatchdogSeconds(unsigned seconds)
{
    // alarm(0) cancels an alarm instead of setting one, so 0 would leave the report without a
    // watchdog; it becomes 1 second.
    g_state.watchdogSeconds = seconds > 0 ? seconds : 1;
}

// Each code that Classify can choose needs a case here, because Classify passes the name on
// without a null check and the report prints it as a string.
const char* CExceptionReport::ExceptionName(std::uint32_t code)
{
    switch (code)
    {
    case 0x80000001: return "GUARD_PAGE";
    case 0x80000002: return "DATATYPE_MISALIGNMENT";
    case 0x80000003: return "BREAKPOINT";
    case 0x80000004: return "SINGLE_STEP";
    case 0xC0000005: return "ACCESS_VIOLATION";
    case 0xC0000006: return "IN_PAGE_ERROR";
    case 0xC0000008: return "INVALID_HANDLE";
    case 0xC000001D: return "ILLEGAL_INSTRUCTION";
    case 0xC0000025: return "NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return "INVALID_DISPOSITION";
    case 0xC000008C: return "ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return "FLT_DENORMAL_OPERAND";
    case 0xC000008E: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return "FLT_INEXACT_RESULT";
    case 0xC0000090: return "FLT_INVALID_OPERATION";
    case 0xC0000091: return "FLT_OVERFLOW";
    case 0xC0000092: return "FLT_STACK_CHECK";
    case 0xC0000093: return "FLT_UNDERFLOW";
    case 0xC0000094: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return "INT_OVERFLOW";
    case 0xC0000096: return "PRIV_INSTRUCTION";
    case 0xC00000FD: return "STACK_OVERFLOW";
    default: return nullptr;
    }
}

CExceptionReport::ExceptionKind CExceptionReport::Classify(int signal, int siCode, bool faultNearStack)
{
    std::uint32_t code = 0;
    // Only faults the processor raised have a kind; a signal sent by kill(), raise() or abort()
    // (si_code 0 or below) is named by the system's text.
    if (siCode > 0)
    {
        switch (signal)
        {
        case SIGSEGV:
            // Nearness to the stack wins over the signal's own code, so a bounds fault close to
            // the stack pointer is reported as a stack overflow as well. A null pointer read gives
            // 0xC0000005.
            code = faultNearStack ? 0xC00000FD : siCode == SEGV_BNDERR ? 0xC000008C : 0xC0000005;
            break;
        case SIGBUS:
            // A code that matches neither leaves 0 and falls through to the system's text below,
            // as do unlisted codes of SIGFPE and SIGILL.
            code = siCode == BUS_ADRALN ? 0x80000002 : siCode == BUS_ADRERR ? 0xC0000006 : 0;
            break;
        case SIGFPE:
            switch (siCode)
            {
            case FPE_INTDIV: code = 0xC0000094; break;
            case FPE_INTOVF: code = 0xC0000095; break;
            case FPE_FLTDIV: code = 0xC000008E; break;
            case FPE_FLTOVF: code = 0xC0000091; break;
            case FPE_FLTUND: code = 0xC0000093; break;
            case FPE_FLTRES: code = 0xC000008F; break;
            case FPE_FLTINV: code = 0xC0000090; break;
            case FPE_FLTSUB: code = 0xC000008C; break;
            default: break;
            }
            break;
        case SIGILL:
            switch (siCode)
            {
            case ILL_PRVOPC:
            case ILL_PRVREG: code = 0xC0000096; break;
            case ILL_ILLOPC:
            case ILL_ILLOPN:
            case ILL_ILLADR:
            case ILL_ILLTRP:
            case ILL_COPROC: code = 0xC000001D; break;
            default: break;
            }
            break;
        default:
            break;
        }
    }
    if (code != 0)
        return {code, ExceptionName(code)};
    // The signal number takes the place of the code here: abort() is reported as 00000006 with the
    // system's text for SIGABRT. sigdescr_np returns a fixed, untranslated string, or null for a
    // number it does not know.
    const char* text = sigdescr_np(signal);
    return {static_cast<std::uint32_t>(signal), text != nullptr ? text : "Unknown signal"};
}
