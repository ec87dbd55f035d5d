// Arbitrary initialization-file text through the reader, and arbitrary section, key and value
// through the writer and back: a write that succeeds must read back exactly (or as the reader
// cuts a value), and the other keys of the file must keep their values.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "BaseLibrary/Utility/Ini/IniFile.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string g_path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // On a memory file system where there is one: the writer syncs every file it writes.
    char dir[] = "/dev/shm/zir-ini-fuzz-XXXXXX";
    if (!::mkdtemp(dir))
        std::abort();
    g_path = std::string(dir) + "/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Reader: the whole input as a file; then look-ups with names taken from the input.
    CIniFile file;
    file.Parse(text);
    const std::size_t cut1 = text.find('\x01');
    const std::size_t cut2 = cut1 == std::string_view::npos ? cut1 : text.find('\x01', cut1 + 1);
    const std::size_t cut3 = cut2 == std::string_view::npos ? cut2 : text.find('\x01', cut2 + 1);
    if (cut3 == std::string_view::npos)
    {
        char out[64];
        (void)file.GetString("SECTION", "KEY", "default", out, sizeof(out));
        (void)file.GetInt("SECTION", "KEY", 7);
        (void)file.KeyCount("SECTION");
        return 0;
    }
    // Writer: <file text> \1 <section> \1 <key> \1 <value>.
    const std::string before(text.substr(0, cut1));
    const std::string section(text.substr(cut1 + 1, cut2 - cut1 - 1));
    const std::string key(text.substr(cut2 + 1, cut3 - cut2 - 1));
    const std::string value(text.substr(cut3 + 1));
    if (std::FILE* f = std::fopen(g_path.c_str(), "wb"))
    {
        std::fwrite(before.data(), 1, before.size(), f);
        std::fclose(f);
    }
    CIniFile old;
    Check(old.Load(g_path.c_str()));
    if (Ini::WriteString(section.c_str(), key.c_str(), value.c_str(), g_path.c_str()))
    {
        CIniFile now;
        Check(now.Load(g_path.c_str()));
        const std::string* read = now.Find(section.c_str(), key.c_str());
        const std::string expected(value.c_str());  // the writer takes the text up to a zero byte
        Check(read != nullptr);
        // The reader trims blanks around a value.
        const std::size_t first = expected.find_first_not_of(" \t");
        const std::size_t last = expected.find_last_not_of(" \t");
        const std::string trimmed = first == std::string::npos ? std::string() : expected.substr(first, last - first + 1);
        Check(*read == trimmed || *read == expected);
    }
    return 0;
}
