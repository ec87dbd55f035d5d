#pragma once
// Reader and writer of initialization files ("[Section]" lines opening sections, "Key=Value"
// lines inside them), the suite's only configuration format. The free functions in Ini:: read
// the file afresh on every call; CIniFile parses a file once for loaders that read many keys.
// Any thread may call the free functions; writes to files are serialised within the process.
//
// Rules of the format, as every reader of the suite relies on them:
// - Lines end with LF or CR LF (both are accepted; a leading UTF-8 byte-order mark is skipped).
// - A line whose first non-blank character is '[' opens a section; its name is the text up to
//   the next ']' (or the line's end), blanks around it removed.
// - A line whose first non-blank character is ';' is a comment. Other lines holding '=' are
//   entries: the key is the text before the first '=', the value the text after it, each with
//   blanks (spaces and tabs) at both ends removed. Lines without '=' and entries before the
//   first section are ignored.
// - Section and key names are matched without regard to ASCII case; the first matching section,
//   and in it the first matching key, wins.
// - Integers: an optional '+' or '-' followed by decimal digits, read up to the first other
//   character and wrapped to 32 bits (so -1 and 4294967295 are the same value). A value that
//   does not start with a number reads as 0; an empty value yields the default.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Ini
{
// Integer value of key in section of the file at path; defaultValue when the file, section or key
// is absent or the value is empty. Optionally signed decimal, 32-bit wrap (-1 == 4294967295).
int GetInt(const char* section, const char* key, int defaultValue, const char* path);

// Text value copied into out (at most size-1 characters, always terminated; longer values are cut);
// defaultValue (may be null = "") when absent. Returns the number of characters copied.
// Nothing is written when out is null or size is 0.
unsigned GetString(const char* section, const char* key, const char* defaultValue, char* out, unsigned size,
                   const char* path);

// Replaces one key in place, creating the file, section or key as needed, keeping every other line.
// Lines the writer produces end with CR LF. False when the file cannot be written.
// The new content goes to a temporary file in the same directory that then replaces the old
// file, so a failed write leaves the old file as it was. A null value removes the key, a null
// key removes the whole section (nothing to remove is success). Names and values that would
// not read back as written are refused (false, file untouched): a section holding ']' or a line
// break, a key that is empty, holds '=' or a line break or starts with '[' or ';', a value
// holding a line break.
[[nodiscard]] bool WriteString(const char* section, const char* key, const char* value, const char* path);

// The integer reading of a value text, by the rules above ("" gives defaultValue).
int ParseInt(std::string_view value, int defaultValue);
} // namespace Ini

// A parsed initialization file. Owned by its user; not shared between threads while loading.
// Const members may be called from several threads at once.
class CIniFile
{
public:
    CIniFile() = default;

    // Reads and parses the file at path, replacing what was loaded before. False when the
    // file cannot be read; the object is then empty (every lookup yields its default).
    [[nodiscard]] bool Load(const char* path);
    // Parses text held in memory, replacing what was loaded before.
    void Parse(std::string_view text);

    // The value of key in section, or null when either is absent. Valid until the next Load/Parse.
    const std::string* Find(const char* section, const char* key) const;

    int GetInt(const char* section, const char* key, int defaultValue) const;
    // As Ini::GetString.
    unsigned GetString(const char* section, const char* key, const char* defaultValue, char* out,
                       unsigned size) const;
    // Number of entries in the first section matching the name (0 when absent); loaders use it
    // to bound scans of numbered keys.
    std::size_t KeyCount(const char* section) const;
    // The keys of the first section matching the name, in file order (for keys that carry a
    // number in their name, such as one per RunID).
    std::vector<std::string> Keys(const char* section) const;

private:
    struct Entry
    {
        std::string key;
        std::string value;
    };
    struct Section
    {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* FindSection(const char* section) const;

    std::vector<Section> m_sections;
};
