#pragma once
// A scratch directory for one benchmark under the system's temporary directory, removed with
// everything in it afterwards. Header-only, so the benchmark program needs no test library.
// Used by one benchmark thread at a time.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ZirBench
{
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zir-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // False when the directory could not be made; File() then names nothing usable.
    [[nodiscard]] bool Made() const { return !m_path.empty(); }
    std::string File(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
} // namespace ZirBench
