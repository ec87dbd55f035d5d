/*
 * Parses a minidump held in a string into a plain MiniDumpContent that can be compared field by
 * field. MiniDumpReader::Read checks the header, loads the stream directory into a map, then asks
 * Stream for the file offset of each stream it decodes. Get fetches the bytes; it answers zero and
 * clears m_ok when a read would pass the end. The flag stays cleared, so Read reports such a
 * failure once, at its end.
 */
#pragma once
// Reads back what the tests need from a minidump: the header, the stream directory, the system
// information, the thread list (with the first thread's instruction and stack pointers), the
// module list, the memory list and the exception record. Every offset is checked against the
// file's size, so a malformed dump fails the test instead of crashing it.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ZirTest
{
struct DumpModule
{
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::string name;
};

struct DumpMemory
{
    std::uint64_t start = 0;
    std::uint32_t size = 0;
};

struct MiniDumpContent
{
    std::string error; // empty when the dump read cleanly
    std::uint32_t streamCount = 0;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams; // type -> (size, rva)
    std::uint16_t architecture = 0;
    std::uint32_t platform = 0;
    std::uint32_t threadCount = 0;
    std::uint32_t threadId = 0;
    std::uint64_t ip = 0;
    std::uint64_t sp = 0;
    DumpMemory stack;
    std::vector<DumpModule> modules;
    std::vector<DumpMemory> memory;
    std::uint32_t exceptionThread = 0;
    std::uint32_t exceptionCode = 0;
    std::uint32_t exceptionFlags = 0;
    bool exceptionContextIsThreadContext = false;

    // The range is half-open: with base 0x1000 and size 0x200, 0x11FF matches and 0x1200 does not.
    // The pointer refers into modules, so it is valid only while that vector is unchanged.
    const DumpModule* ModuleAt(std::uint64_t address) const
    {
        for (const DumpModule& module : modules)
            if (address >= module.base && address < module.base + module.size)
                return &module;
        return nullptr;
    }
};

class MiniDumpReader
{
public:
    explicit MiniDumpReader(std::string bytes) : m_bytes(std::move(bytes)) {}

    MiniDumpContent Read()
    {
        MiniDumpContent c;
        if (U32(0) != 0x504D444D)
            return Fail(c, "no MDMP signature");
        // Only the low 16 bits are compared, so 0x1234A793 passes too.
        if ((U32(4) & 0xFFFF) != 0xA793)
            return Fail(c, "unknown version");
        c.streamCount = U32(8);
        // A directory entry is 12 bytes: type, size, offset. With the directory at 32, entry 2 has
        // them at 56, 60 and 64. A repeated type replaces the earlier one.
        const std::uint32_t directory = U32(12);
        for (std::uint32_t i = 0; i < c.streamCount && m_ok; ++i)
            c.streams[U32(directory + i * 12)] = {U32(directory + i * 12 + 4), U32(directory + i * 12 + 8)};
        if (auto s = Stream(c, 7))
        {
            c.architecture = U16(*s);
            c.platform = U32(*s + 20);
        }
        std::uint32_t threadContext = 0;
        if (auto s = Stream(c, 3))
        {
            c.threadCount = U32(*s);
            if (c.threadCount > 0)
            {
                // Records follow the 4-byte count. For a list at 100 the first record is at 104,
                // its stack range at 128 and 136, its context size at 144 and its context offset
                // at 148.
                const std::uint32_t t = *s + 4;
                c.threadId = U32(t);
                c.stack = {U64(t + 24), U32(t + 32)};
                threadContext = U32(t + 44);
                // The two register offsets below fit only a context of this size.
                if (U32(t + 40) != 1232)
                    return Fail(c, "thread context is not an x86-64 context");
                c.ip = U64(threadContext + 248);
                c.sp = U64(threadContext + 152);
            }
        }
        if (auto s = Stream(c, 4))
        {
            const std::uint32_t count = U32(*s);
            for (std::uint32_t i = 0; i < count && m_ok; ++i)
            {
                const std::uint32_t m = *s + 4 + i * 108;
                c.modules.push_back({U64(m), U32(m + 8), String(U32(m + 20))});
            }
        }
        if (auto s = Stream(c, 5))
        {
            const std::uint32_t count = U32(*s);
            for (std::uint32_t i = 0; i < count && m_ok; ++i)
                c.memory.push_back({U64(*s + 4 + i * 16), U32(*s + 4 + i * 16 + 8)});
        }
        if (auto s = Stream(c, 6))
        {
            c.exceptionThread = U32(*s);
            c.exceptionCode = U32(*s + 8);
            c.exceptionFlags = U32(*s + 12);
            c.exceptionContextIsThreadContext = U32(*s + 164) == threadContext;
        }
        // Tested last, so this message replaces one about a missing stream, which does not stop
        // the reading.
        if (!m_ok)
            return Fail(c, "an offset points past the end of the file");
        return c;
    }

private:
    static MiniDumpContent Fail(MiniDumpContent& c, const char* why)
    {
        c.error = why;
        return c;
    }

    const std::uint32_t* Stream(MiniDumpContent& c, std::uint32_t type)
    {
        // Unlike operator[], find does not add the missing type to the returned map.
        auto it = c.streams.find(type);
        if (it == c.streams.end())
        {
            c.error = "stream " + std::to_string(type) + " missing";
            return nullptr;
        }
        return &it->second.second;
    }

    template <typename T>
    T Get(std::uint64_t at)
    {
        T value{};
        // The 64-bit sum cannot wrap for a 32-bit offset, so an offset near 4 GiB still fails the
        // test.
        if (at + sizeof(T) > m_bytes.size())
            m_ok = false;
        else
            std::memcpy(&value, m_bytes.data() + at, sizeof(T));
        return value;
    }
    std::uint16_t U16(std::uint64_t at) { return Get<std::uint16_t>(at); }
    std::uint32_t U32(std::uint64_t at) { return Get<std::uint32_t>(at); }
    std::uint64_t U64(std::uint64_t at) { return Get<std::uint64_t>(at); }

    std::string String(std::uint32_t rva)
    {
        // The prefix counts bytes, not characters: 8 means four 16-bit units, at rva + 4, 6, 8 and
        // 10. Each unit is cut to its low byte, which keeps ASCII names intact.
        const std::uint32_t bytes = U32(rva);
        std::string text;
        for (std::uint32_t i = 0; i < bytes / 2 && m_ok; ++i)
            text += static_cast<char>(U16(rva + 4 + i * 2));
        return text;
    }

    std::string m_bytes;
    bool m_ok = true;
};
} // namespace ZirTest
