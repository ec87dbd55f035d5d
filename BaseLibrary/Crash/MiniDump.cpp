/*
 * Writes a crash as a minidump to an open file descriptor: a header, an empty stream directory,
 * the streams, and at the end the directory again with the real locations. The stream writers
 * append through one CDumpFile and return a size and offset, which later records use to point
 * back. Context, stack and code bytes are therefore written before the thread, memory and
 * exception streams that refer to them. GatherSystemFacts fills the facts that WriteMiniDump only
 * reads, so it has to run first. Some tables are static, so only one dump may be written at a
 * time.
 */
#include "BaseLibrary/Crash/MiniDump.h"

#include "BaseLibrary/Crash/ElfFile.h"
#include "BaseLibrary/Crash/ProcessMaps.h"

#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
using MiniDump::ContextSize;

// A block's length and its offset from the start of the file, in the order the format stores them.
// Both are zero where there is no block, as for a module without a build id.
struct CLocation
{
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// Appends to the file and remembers where things went; the first failed write makes the whole
// dump fail but the rest is still attempted, so that as much as possible reaches the disk.
class CDumpFile
{
public:
    // The descriptor must stand at the start of the file, because positions count from 0 and Patch
    // seeks to them as absolute offsets. It stays the caller's to close.
    explicit CDumpFile(int fd) : m_fd(fd) {}

    bool Ok() const { return m_ok; }
    std::uint32_t Position() const { return m_position; }

    // The location is taken before writing, since WriteAll moves m_position on.
    CLocation Append(const void* data, std::size_t length)
    {
        CLocation at{static_cast<std::uint32_t>(length), m_position};
        WriteAll(static_cast<const char*>(data), length);
        return at;
    }

    // Raw process memory; what cannot be read is written as zeros so the layout holds.
    CLocation AppendMemory(std::uint64_t address, std::size_t length)
    {
        CLocation at{static_cast<std::uint32_t>(length), m_position};
        std::size_t done = 0;
        // The kernel reports unreadable memory as a short write or EFAULT and raises no signal.
        // For 8192 bytes whose second page is unreadable, the first call writes 4096, the next
        // fails with EFAULT, and the loop below adds 4096 zeros.
        while (done < length)
        {
            // The raw system call: a sanitizer's write() would object to reading the stack's
            // guard zones, which is what a dump does.
            const ssize_t n = syscall(SYS_write, m_fd, reinterpret_cast<const void*>(address + done), length - done);
            if (n > 0)
            {
                done += static_cast<std::size_t>(n);
                m_position += static_cast<std::uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Any error other than EFAULT concerns the file and not the memory, so filling up with
            // zeros would not help.
            if (n < 0 && errno != EFAULT)
            {
                m_ok = false;
                return at;
            }
            break;
        }
        static const char zeros[4096] = {};
        while (done < length)
        {
            const std::size_t chunk = length - done < sizeof(zeros) ? length - done : sizeof(zeros);
            WriteAll(zeros, chunk);
            // Counts the chunk even if WriteAll failed, so the loop ends on a full disk too.
            done += chunk;
        }
        return at;
    }

    CLocation AppendString(const char* text)
    {
        // MINIDUMP_STRING: byte length, then UTF-16 code units and a terminating zero. The
        // texts here are paths and kernel names; bytes above 127 are kept as single units.
        std::uint16_t units[1024];
        std::uint32_t count = 0;
        // Stops at 1023 characters to leave room for the terminating zero; longer texts are cut.
        for (; text[count] != '\0' && count < 1023; ++count)
            units[count] = static_cast<unsigned char>(text[count]);
        units[count] = 0;
        // The stored length leaves out the terminator although it is written: "abc" gives a length
        // of 6 followed by 8 bytes.
        const std::uint32_t bytes = count * 2;
        const CLocation at = Append(&bytes, sizeof(bytes));
        Append(units, (count + 1) * 2);
        return at;
    }

    // Pads with zeros up to the next multiple of to, which must lie between 1 and 16 because of
    // the buffer size. Position 30 aligned to 16 gets 14 bytes; position 32 gets none, thanks to
    // the outer modulo.
    void Align(std::uint32_t to)
    {
        static const char zeros[16] = {};
        const std::uint32_t pad = (to - m_position % to) % to;
        WriteAll(zeros, pad);
    }

    // Overwrites bytes that were appended earlier, so rva + length must stay within what is
    // already there. Both the counter and the descriptor's offset are put back afterwards, which
    // lets appending continue at the end.
    void Patch(std::uint32_t rva, const void* data, std::size_t length)
    {
        if (lseek(m_fd, rva, SEEK_SET) < 0)
        {
            m_ok = false;
            return;
        }
        const std::uint32_t saved = m_position;
        m_position = rva;
        WriteAll(static_cast<const char*>(data), length);
        m_position = saved;
        if (lseek(m_fd, saved, SEEK_SET) < 0)
            m_ok = false;
    }

private:
    // write may take only part of the data, so this repeats until nothing is left. A return of 0
    // counts as a failure, since retrying it could loop forever. m_position advances only by what
    // was really written.
    void WriteAll(const char* data, std::size_t length)
    {
        while (length > 0)
        {
            const ssize_t n = write(m_fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                m_ok = false;
                return;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
            m_position += static_cast<std::uint32_t>(n);
        }
    }

    int m_fd;
    std::uint32_t m_position = 0;
    bool m_ok = true;
};

// Little-endian field writer over a fixed record.
template <std::size_t N>
struct CRecord
{
    // Starts out as zeros, so fields that are not Put are stored as 0.
    std::uint8_t bytes[N] = {};
    template <typename T>
    void Put(std::size_t offset, T value)
    {
        // The assertion covers the size of the value alone; callers must choose offsets so that
        // offset + sizeof(T) stays within N. The memcpy allows unaligned offsets, such as a 64-bit
        // address at offset 4.
        static_assert(sizeof(T) <= N);
        std::memcpy(bytes + offset, &value, sizeof(T));
    }
    void Put(std::size_t offset, CLocation location)
    {
        Put<std::uint32_t>(offset, location.size);
        Put<std::uint32_t>(offset + 4, location.rva);
    }
};

// Translates the kernel's saved registers into the dump's context layout. Fields the kernel does
// not supply here, such as ds and es, keep the zeros the caller provided.
void FillContext(CRecord<ContextSize>& context, const ucontext_t& uc)
{
    const greg_t* g = uc.uc_mcontext.gregs;
    // CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
    context.Put<std::uint32_t>(48, 0x0010000F);
    // One 64-bit slot packs four 16-bit selectors, from the low end cs, gs, fs and ss. The context
    // wants fs before gs, hence the crossed shifts.
    const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    context.Put<std::uint16_t>(56, static_cast<std::uint16_t>(segments));       // cs
    context.Put<std::uint16_t>(62, static_cast<std::uint16_t>(segments >> 32));  // fs
    context.Put<std::uint16_t>(64, static_cast<std::uint16_t>(segments >> 16));  // gs
    context.Put<std::uint16_t>(66, static_cast<std::uint16_t>(segments >> 48));  // ss
    context.Put<std::uint32_t>(68, static_cast<std::uint32_t>(g[REG_EFL]));
    // This is the order of the context's fields, which differs from the order in gregs. Each takes
    // 8 bytes from offset 120, so RIP, at index 16, lands at 248, right before the floating-point
    // area at 256.
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (std::size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        context.Put<std::uint64_t>(120 + i * 8, static_cast<std::uint64_t>(g[order[i]]));
    if (uc.uc_mcontext.fpregs != nullptr)
    {
        // The kernel's save area is the FXSAVE image the format expects.
        std::memcpy(context.bytes + 256, uc.uc_mcontext.fpregs, 512);
        // The format keeps mxcsr twice, here and inside the image just copied.
        context.Put<std::uint32_t>(52, uc.uc_mcontext.fpregs->mxcsr);
    }
}

CLocation WriteSystemInfo(CDumpFile& file, const CSystemFacts& facts)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    unsigned vendor[3] = {};
    // The vendor text is spread over the registers in the order ebx, edx, ecx. If cpuid does not
    // support a leaf, the fields taken from it stay 0.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx))
    {
        vendor[0] = ebx;
        vendor[1] = edx;
        vendor[2] = ecx;
    }
    unsigned version = 0, features = 0, extended = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    {
        version = eax;
        features = edx;
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        extended = ecx;
    // Family, model and stepping are packed into bit fields. For 0x000906EA the family is 6, the
    // model 0xE + (9 << 4) = 0x9E and the stepping 0xA, so the revision stored below is 0x9E0A.
    // The extended family is added only when the base family is 0xF.
    unsigned family = (version >> 8) & 0xF;
    unsigned model = (version >> 4) & 0xF;
    if (family == 0xF)
        family += (version >> 20) & 0xFF;
    if (family >= 6)
        model += ((version >> 16) & 0xF) << 4;

    // The text goes first because the record needs its offset; the alignment follows because a
    // string can end at any even position.
    const CLocation text = file.AppendString(facts.kernelText);
    file.Align(4);
    CRecord<56> info;
    info.Put<std::uint16_t>(0, MiniDump::ArchitectureAmd64);
    info.Put<std::uint16_t>(2, static_cast<std::uint16_t>(family));
    info.Put<std::uint16_t>(4, static_cast<std::uint16_t>((model << 8) | (version & 0xF)));
    // The field is a single byte, so larger counts are stored as 255 and do not wrap.
    info.Put<std::uint8_t>(6, static_cast<std::uint8_t>(facts.processors > 255 ? 255 : facts.processors));
    info.Put<std::uint8_t>(7, 0);
    info.Put<std::uint32_t>(8, facts.kernelMajor);
    info.Put<std::uint32_t>(12, facts.kernelMinor);
    info.Put<std::uint32_t>(16, facts.kernelPatch);
    info.Put<std::uint32_t>(20, MiniDump::PlatformLinux);
    info.Put<std::uint32_t>(24, text.rva);
    info.Put<std::uint32_t>(32, vendor[0]);
    info.Put<std::uint32_t>(36, vendor[1]);
    info.Put<std::uint32_t>(40, vendor[2]);
    info.Put<std::uint32_t>(44, version);
    info.Put<std::uint32_t>(48, features);
    info.Put<std::uint32_t>(52, extended);
    return file.Append(info.bytes, sizeof(info.bytes));
}

// Works in two passes because the list entries must lie next to each other: the first writes the
// variable-length names and build ids and notes their offsets, the second writes the fixed entries
// that point to them.
CLocation WriteModuleList(CDumpFile& file, const CProcessMaps& maps)
{
    // Names and build-id records first, the list after them.
    static CLocation names[CProcessMaps::MaxModules];
    static CLocation codeView[CProcessMaps::MaxModules];
    const std::size_t count = maps.ModuleCount();
    for (std::size_t i = 0; i < count; ++i)
    {
        file.Align(4);
        names[i] = file.AppendString(maps.Module(i).path);
        CElfFacts facts;
        // The array is static, so a location from an earlier call has to be cleared for modules
        // without a build id.
        codeView[i] = CLocation();
        if (ReadElfFacts(maps.Module(i).path, facts) && facts.buildIdLength > 0)
        {
            file.Align(4);
            // Holds the signature followed by the id. Only the used part is written: a 20-byte id
            // makes a record of 24 bytes.
            std::uint8_t record[4 + sizeof(facts.buildId)];
            std::memcpy(record, &MiniDump::ElfCodeViewSignature, 4);
            std::memcpy(record + 4, facts.buildId, facts.buildIdLength);
            codeView[i] = file.Append(record, 4 + facts.buildIdLength);
        }
    }
    file.Align(4);
    const std::uint32_t number = static_cast<std::uint32_t>(count);
    CLocation list = file.Append(&number, sizeof(number));
    for (std::size_t i = 0; i < count; ++i)
    {
        const CModule& module = maps.Module(i);
        CRecord<108> entry;
        entry.Put<std::uint64_t>(0, module.base);
        entry.Put<std::uint32_t>(8, static_cast<std::uint32_t>(module.end - module.base));
        entry.Put<std::uint32_t>(20, names[i].rva);
        entry.Put<std::uint32_t>(24, 0xFEEF04BD); // VS_FIXEDFILEINFO signature, no version
        entry.Put(76, codeView[i]);
        file.Append(entry.bytes, sizeof(entry.bytes));
    }
    // The append above counted just the 4-byte number of modules; the stream also includes 108
    // bytes for each entry, so three modules give 328.
    list.size = file.Position() - list.rva;
    return list;
}

// The stack range to keep: from just below the stack pointer (the red zone) up to the end of
// its mapping, at most StackBytes.
void StackRange(const CProcessMaps& maps, std::uint64_t sp, std::uint64_t& start, std::uint64_t& length)
{
    // Rounds down to a multiple of 16: sp 0x7ffc1238 less 0x80 is 0x7ffc11b8, which becomes
    // 0x7ffc11b0. When no readable mapping is found, the length stays 0 and no stack is written.
    start = (sp - 128) & ~static_cast<std::uint64_t>(15);
    length = 0;
    const CMapEntry* entry = maps.FindEntry(sp);
    if (entry == nullptr || !entry->readable)
        entry = maps.FindEntry(sp + 4096); // a pointer just past the bottom of an overflowed stack
    if (entry == nullptr || !entry->readable)
        return;
    // For an overflowed stack this moves the start above the stack pointer, to the first mapped
    // byte.
    if (start < entry->start)
        start = entry->start;
    const std::uint64_t end = entry->end - start > MiniDump::StackBytes ? start + MiniDump::StackBytes : entry->end;
    length = end - start;
}

// The first field is the record's own size. Only the process id is flagged as valid, so the time
// fields may stay zero.
CLocation WriteMiscInfo(CDumpFile& file)
{
    CRecord<24> misc;
    misc.Put<std::uint32_t>(0, 24);
    misc.Put<std::uint32_t>(4, 1); // the process id is valid
    misc.Put<std::uint32_t>(8, static_cast<std::uint32_t>(getpid()));
    return file.Append(misc.bytes, sizeof(misc.bytes));
}

// Where the crashing thread's context, its stack and the code around its instruction pointer
// went in the dump; a length of 0 when that memory was not written.
struct CCrashMemory
{
    // Used by both the thread list and the exception stream, so the context is stored once.
    CLocation contextAt;
    std::uint64_t stackStart = 0;
    std::uint64_t stackLength = 0;
    CLocation stackAt;
    std::uint64_t codeStart = 0;
    std::uint64_t codeLength = 0;
    CLocation codeAt;
};

// The crashing thread: its context and stack memory, and the code around the instruction
// pointer where it points into readable memory.
CCrashMemory WriteCrashMemory(CDumpFile& file, const CProcessMaps& maps, const CCrashState& crash)
{
    static CRecord<ContextSize> context;
    // The record is static and would otherwise keep the registers of an earlier call. Without a
    // crash context the zeros are still written, so contextAt points to a full record in either
    // case.
    std::memset(context.bytes, 0, sizeof(context.bytes));
    std::uint64_t sp = 0, ip = 0;
    if (crash.context != nullptr)
    {
        FillContext(context, *crash.context);
        sp = static_cast<std::uint64_t>(crash.context->uc_mcontext.gregs[REG_RSP]);
        ip = static_cast<std::uint64_t>(crash.context->uc_mcontext.gregs[REG_RIP]);
    }
    CCrashMemory memory;
    file.Align(16);
    memory.contextAt = file.Append(context.bytes, sizeof(context.bytes));
    StackRange(maps, sp, memory.stackStart, memory.stackLength);
    file.Align(16);
    memory.stackAt = file.AppendMemory(memory.stackStart, memory.stackLength);
    // The comparison keeps the subtraction from wrapping below zero for a small instruction
    // pointer.
    memory.codeStart = ip > 128 ? ip - 128 : 0;
    // After a jump to an unmapped address there is no code to keep; the length stays 0 and
    // WriteMemoryList leaves the range out.
    if (const CMapEntry* code = maps.FindEntry(ip); code != nullptr && code->readable)
    {
        if (memory.codeStart < code->start)
            memory.codeStart = code->start;
        // Keeps up to 256 bytes, normally 128 on either side of the instruction pointer, and less
        // where the mapping ends. If the start was moved up to the mapping's first byte, more of
        // them lie after the pointer.
        memory.codeLength = (code->end - memory.codeStart < 256) ? code->end - memory.codeStart : 256;
    }
    memory.codeAt = file.AppendMemory(memory.codeStart, memory.codeLength);
    return memory;
}

// Stores a count of 1 and one 48-byte entry, so the dump describes the crashing thread alone. The
// stack and context are referred to by location and not copied again.
CLocation WriteThreadList(CDumpFile& file, const CCrashState& crash, const CCrashMemory& memory)
{
    file.Align(4);
    CRecord<4 + 48> threads;
    threads.Put<std::uint32_t>(0, 1);
    threads.Put<std::uint32_t>(4, static_cast<std::uint32_t>(crash.threadId));
    threads.Put<std::uint64_t>(4 + 24, memory.stackStart);
    threads.Put(4 + 32, memory.stackAt);
    threads.Put(4 + 40, memory.contextAt);
    return file.Append(threads.bytes, sizeof(threads.bytes));
}

// Lists the ranges that were really written, the stack ahead of the code. Only the used part of
// the record is stored: 36 bytes for two ranges, 4 for none.
CLocation WriteMemoryList(CDumpFile& file, const CCrashMemory& memory)
{
    file.Align(4);
    CRecord<4 + 2 * 16> list;
    std::uint32_t ranges = 0;
    if (memory.stackLength > 0)
    {
        list.Put<std::uint64_t>(4 + ranges * 16, memory.stackStart);
        list.Put(4 + ranges * 16 + 8, memory.stackAt);
        ++ranges;
    }
    if (memory.codeLength > 0)
    {
        list.Put<std::uint64_t>(4 + ranges * 16, memory.codeStart);
        list.Put(4 + ranges * 16 + 8, memory.codeAt);
        ++ranges;
    }
    list.Put<std::uint32_t>(0, ranges);
    return file.Append(list.bytes, 4 + ranges * 16);
}

// The exception code is the plain signal number and the flags hold si_code, unlike the text
// report, which shows the codes from CExceptionReport::Classify. Without signal information the
// flags and the address stay 0.
CLocation WriteException(CDumpFile& file, const CCrashState& crash, CLocation contextAt)
{
    CRecord<168> exception;
    exception.Put<std::uint32_t>(0, static_cast<std::uint32_t>(crash.threadId));
    exception.Put<std::uint32_t>(8, static_cast<std::uint32_t>(crash.signal));
    if (crash.info != nullptr)
    {
        exception.Put<std::uint32_t>(12, static_cast<std::uint32_t>(crash.info->si_code));
        exception.Put<std::uint64_t>(24, reinterpret_cast<std::uint64_t>(crash.info->si_addr));
    }
    exception.Put(160, contextAt);
    return file.Append(exception.bytes, sizeof(exception.bytes));
}
} // namespace

// Meant for normal operation ahead of a crash, as snprintf is not async-signal-safe. The version
// parser builds on the values already in facts, so those must be zero on entry. If uname fails,
// the kernel fields are left untouched.
void GatherSystemFacts(CSystemFacts& facts)
{
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = processors > 0 ? static_cast<unsigned>(processors) : 1;
    utsname name;
    if (uname(&name) != 0)
        return;
    unsigned* parts[] = {&facts.kernelMajor, &facts.kernelMinor, &facts.kernelPatch};
    const char* p = name.release;
    // Reads up to three numbers and stops at the first character that is not a dot:
    // "6.8.0-45-generic" gives 6, 8 and 0, while "5.10-rc1" leaves the patch number as it was.
    for (unsigned* part : parts)
    {
        while (*p >= '0' && *p <= '9')
            *part = *part * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p != '.')
            break;
        ++p;
    }
    std::snprintf(facts.kernelText, sizeof(facts.kernelText), "%s %s %s %s", name.sysname, name.release,
                  name.version, name.machine);
}

// Returns true only if every write and seek succeeded. Unreadable process memory that was replaced
// by zeros does not count as a failure.
bool WriteMiniDump(int fd, const CProcessMaps& maps, const CCrashState& crash, const CSystemFacts& facts)
{
    // Must equal the number of add calls below, because it sets the count in the header and the
    // size of the directory record.
    constexpr std::uint32_t streamCount = 7;
    CDumpFile file(fd);
    CRecord<32> header;
    header.Put<std::uint32_t>(0, MiniDump::Signature);
    header.Put<std::uint32_t>(4, MiniDump::Version);
    header.Put<std::uint32_t>(8, streamCount);
    // The directory's offset: it follows directly after the 32-byte header.
    header.Put<std::uint32_t>(12, 32);
    header.Put<std::uint32_t>(20, static_cast<std::uint32_t>(time(nullptr)));
    file.Append(header.bytes, sizeof(header.bytes));
    CRecord<12 * streamCount> directory;
    // Reserves 12 bytes for each stream, 84 in all, while the locations are still unknown.
    const std::uint32_t directoryRva = file.Append(directory.bytes, sizeof(directory.bytes)).rva;
    std::uint32_t stream = 0;
    // The stream is already in the file when this runs, since its writer is called to produce the
    // location argument.
    auto add = [&](std::uint32_t type, CLocation location) {
        directory.Put<std::uint32_t>(stream * 12, type);
        directory.Put(stream * 12 + 4, location);
        ++stream;
    };

    add(MiniDump::SystemInfoStream, WriteSystemInfo(file, facts));
    add(MiniDump::MiscInfoStream, WriteMiscInfo(file));
    // Must come before the thread, memory and exception streams, which take their locations from
    // this result.
    const CCrashMemory memory = WriteCrashMemory(file, maps, crash);
    add(MiniDump::ThreadListStream, WriteThreadList(file, crash, memory));
    add(MiniDump::ModuleListStream, WriteModuleList(file, maps));
    add(MiniDump::MemoryListStream, WriteMemoryList(file, memory));
    add(MiniDump::ExceptionStream, WriteException(file, crash, memory.contextAt));
    add(MiniDump::LinuxMapsStream, file.Append(maps.Text(), maps.TextLength()));

    // Has to come last, when the directory is complete. It is attempted even after a failed write,
    // so the streams that did reach the disk can be found.
    file.Patch(directoryRva, directory.bytes, sizeof(directory.bytes));
    return file.Ok();
}
