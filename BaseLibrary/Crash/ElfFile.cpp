/*
 * Parses 64-bit ELF files straight from disk, one table entry at a time, without mapping them or
 * allocating. Both public functions open the file for the length of the call and let ReadHeader
 * reject what is not 64-bit ELF. ReadElfFacts then goes through the program headers and hands note
 * segments to FindBuildId, while FindElfSection goes through the section headers. No state
 * outlives a call, so the two can be used in either order.
 */
#include "BaseLibrary/Crash/ElfFile.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
class CFile
{
public:
    explicit CFile(const char* path) : m_fd(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~CFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // A failed open leaves m_fd at -1 and turns up here as a failed read, so callers need no check
    // of their own. A short read, such as one that runs past the end of the file, fails too.
    bool ReadAt(void* out, std::size_t length, std::uint64_t offset) const
    {
        return m_fd >= 0 && pread(m_fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }

private:
    int m_fd;
};

bool ReadHeader(const CFile& file, Elf64_Ehdr& header)
{
    return file.ReadAt(&header, sizeof(header), 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64;
}

void FindBuildId(const std::uint8_t* notes, std::size_t length, CElfFacts& facts)
{
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= length)
    {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof(note));
        const std::size_t nameAt = at + sizeof(note);
        const std::size_t descAt = nameAt + ((note.n_namesz + 3u) & ~3u);
        const std::size_t next = descAt + ((note.n_descsz + 3u) & ~3u);
        // The second test catches a size whose rounding wraps in 32 bits: 0xFFFFFFFE + 3 becomes
        // 1, rounds to 0, and next alone would look valid.
        if (next > length || descAt + note.n_descsz > length)
            return;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + nameAt, "GNU", 4) == 0 &&
            note.n_descsz <= sizeof(facts.buildId))
        {
            std::memcpy(facts.buildId, notes + descAt, note.n_descsz);
            facts.buildIdLength = note.n_descsz;
            return;
        }
        at = next;
    }
}
} // namespace

bool ReadElfFacts(const char* path, CElfFacts& facts)
{
    facts = CElfFacts();
    CFile file(path);
    Elf64_Ehdr header;
    if (!ReadHeader(file, header) || header.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    bool haveLoad = false;
    for (unsigned i = 0; i < header.e_phnum && i < 128; ++i)
    {
        Elf64_Phdr segment;
        if (!file.ReadAt(&segment, sizeof(segment), header.e_phoff + i * sizeof(segment)))
            return haveLoad;
        if (segment.p_type == PT_LOAD && !haveLoad)
        {
            // Segments are mapped in whole pages, so the address is rounded down to match the
            // start of the mapping: 0x400040 gives 0x400000.
            facts.firstLoadAddress = segment.p_vaddr & ~static_cast<std::uint64_t>(4095);
            haveLoad = true;
        }
        else if (segment.p_type == PT_NOTE && facts.buildIdLength == 0)
        {
            std::uint8_t notes[4096];
            const std::size_t length = segment.p_filesz < sizeof(notes) ? segment.p_filesz : sizeof(notes);
            if (file.ReadAt(notes, length, segment.p_offset))
                FindBuildId(notes, length, facts);
        }
    }
    return haveLoad;
}

bool FindElfSection(const char* path, std::uint64_t fileAddress, unsigned& number, std::uint64_t& offset)
{
    CFile file(path);
    Elf64_Ehdr header;
    if (!ReadHeader(file, header) || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    // Entry 0 of a section table is reserved, so a number found here is at least 1 and SectionOf
    // can use 0 for "not found".
    for (unsigned i = 1; i < header.e_shnum && i < 4096; ++i)
    {
        Elf64_Shdr section;
        if (!file.ReadAt(&section, sizeof(section), header.e_shoff + i * sizeof(section)))
            return false;
        if ((section.sh_flags & SHF_ALLOC) != 0 && fileAddress >= section.sh_addr &&
            fileAddress < section.sh_addr + section.sh_size)
        {
            number = i;
            offset = fileAddress - section.sh_addr;
            return true;
        }
    }
    return false;
}
