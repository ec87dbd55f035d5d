#pragma once
// The process's memory map (/proc/self/maps) read into fixed tables, and the modules (mapped
// files) derived from it. Reading and looking up allocate nothing and take no lock, so the
// crash report can use them inside its signal handler. One reader at a time.

#include <cstddef>
#include <cstdint>

struct CMapEntry
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    const char* path = ""; // "" for anonymous memory; "[stack]" and the like for kernel names
};

struct CModule
{
    std::uint64_t base = 0; // start of the file's mapping at offset 0
    std::uint64_t end = 0;  // end of the file's last mapping
    const char* path = "";
};

class CProcessMaps
{
public:
    static constexpr std::size_t MaxTextBytes = 1u << 20;
    static constexpr std::size_t MaxEntries = 8192;
    static constexpr std::size_t MaxModules = 2048;

    // Reads the current map. False when /proc/self/maps cannot be read; a map larger than the
    // tables is cut.
    bool Read();

    const char* Text() const { return m_text; }
    std::size_t TextLength() const { return m_textLength; }
    std::size_t EntryCount() const { return m_entryCount; }
    const CMapEntry& Entry(std::size_t i) const { return m_entries[i]; }
    std::size_t ModuleCount() const { return m_moduleCount; }
    const CModule& Module(std::size_t i) const { return m_modules[i]; }

    // The mapping or module that contains the address, or null.
    const CMapEntry* FindEntry(std::uint64_t address) const;
    const CModule* FindModule(std::uint64_t address) const;

private:
    void ParseLine(char* line);
    void DeriveModules();

    char m_text[MaxTextBytes] = {};
    std::size_t m_textLength = 0;
    // Copies of the path fields, each terminated.
    char m_paths[MaxTextBytes] = {};
    std::size_t m_pathsUsed = 0;
    CMapEntry m_entries[MaxEntries];
    std::size_t m_entryCount = 0;
    CModule m_modules[MaxModules];
    std::size_t m_moduleCount = 0;
};

// Copies length bytes at address into out without faulting on memory that is not readable.
// Returns the number of bytes copied (a short count where readable memory ends).
// Signal-safe.
std::size_t SafeReadMemory(void* out, std::uint64_t address, std::size_t length);
