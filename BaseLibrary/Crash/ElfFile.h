#pragma once
// What the crash report reads from a module's ELF file: the load address of its first segment
// (to turn a run-time address into a file address), its build id, and the section that holds an
// address. Plain reads of the file into fixed buffers: signal-safe.

#include <cstddef>
#include <cstdint>

struct CElfFacts
{
    std::uint64_t firstLoadAddress = 0; // p_vaddr of the first PT_LOAD, page-aligned
    std::uint8_t buildId[64] = {};
    std::size_t buildIdLength = 0;
};

bool ReadElfFacts(const char* path, CElfFacts& facts);

// The 1-based index (in the file's section table) of the allocated section that contains
// fileAddress, and the offset of the address from that section's start.
bool FindElfSection(const char* path, std::uint64_t fileAddress, unsigned& number, std::uint64_t& offset);
