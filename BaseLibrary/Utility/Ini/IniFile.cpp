/*
 * Reads INI files into memory and edits them on disk. CIniFile parses a whole file into sections
 * and entries and answers look-ups from there, while Ini::WriteString works on the raw lines so
 * that comments, blank lines and untouched line ends survive. Both sides use Classify and SameName
 * and take the first match, so a write changes the entry a read would find. Writers in this
 * process take one mutex and replace the file by renaming. Readers take no lock.
 */
#include "BaseLibrary/Utility/Ini/IniFile.h"

#include "BaseLibrary/Log/ServerLog.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The UTF-8 byte order mark. Left in place, it would keep a "[A]" on the first line from being
// recognised as a section head.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Ignores case for the letters A to Z only. Other bytes must be identical, whatever the locale.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// What one line of the file is.
struct LineKind
{
    enum Type
    {
        Other,
        SectionHead,
        Entry
    } type = Other;
    // Both views point into the line given to Classify and are valid only as long as that text is.
    std::string_view name;   // section name or key
    std::string_view value;  // entries only
};

// A semicolon starts a comment only as the first non-blank character, so "k=1 ; x" has the value
// "1 ; x". A line without '=' that is no section head is Other and is ignored by readers.
LineKind Classify(std::string_view line)
{
    LineKind kind;
    std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';')
        return kind;
    if (text.front() == '[')
    {
        text.remove_prefix(1);
        std::size_t close = text.find(']');
        kind.type = LineKind::SectionHead;
        // Text after the ']' is ignored. Without a ']' the rest of the line is the name, so "[A"
        // is section "A".
        kind.name = Trim(text.substr(0, close));
        return kind;
    }
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return kind;
    kind.type = LineKind::Entry;
    kind.name = Trim(text.substr(0, equals));
    kind.value = Trim(text.substr(equals + 1));
    return kind;
}

// One line of a file as it stands, with its own line end ("", "\n" or "\r\n").
struct RawLine
{
    std::string text;
    std::string end;
};

// Joining text and end of all lines gives back the content byte for byte, which WriteString relies
// on. "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}.
std::vector<RawLine> SplitLines(const std::string& content)
{
    std::vector<RawLine> lines;
    std::size_t pos = 0;
    while (pos < content.size())
    {
        std::size_t lf = content.find('\n', pos);
        RawLine line;
        if (lf == std::string::npos)
        {
            line.text = content.substr(pos);
            pos = content.size();
        }
        else
        {
            std::size_t stop = lf;
            if (stop > pos && content[stop - 1] == '\r')
                --stop;
            line.text = content.substr(pos, stop - pos);
            line.end = content.substr(stop, lf + 1 - stop);
            pos = lf + 1;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Hides the mark for classifying only. The stored line keeps it, so it is written back.
std::string_view WithoutMark(std::string_view line, std::size_t index)
{
    if (index == 0 && line.substr(0, ByteOrderMark.size()) == ByteOrderMark)
        line.remove_prefix(ByteOrderMark.size());
    return line;
}

enum class ReadResult
{
    Read,
    Absent,
    Failed
};

ReadResult ReadWhole(const char* path, std::string& content)
{
    content.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // Absent is kept apart from Failed because WriteString treats an absent file as empty and
    // creates it. Doing so after a failed read would replace an existing file with just the new
    // entry.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Absent : ReadResult::Failed;
    char chunk[8192];
    for (;;)
    {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n == 0)
            break;
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return ReadResult::Failed;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::Read;
}

bool WriteAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size())
    {
        // write may take only part of the data, so the loop goes on from the bytes already
        // written.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes content to a temporary file beside path and renames it over path.
bool ReplaceFile(const char* path, const std::string& content)
{
    // The temporary file lies in the same directory because rename cannot move a file across file
    // systems. mkstemp replaces the X characters in place, hence the writable string.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "Ini::WriteString", "Cannot create a file beside %s : %s", path,
                   std::strerror(errno));
        return false;
    }
    struct stat old{};
    // mkstemp creates the file readable and writable by its owner alone, so the old file's
    // permission bits are carried over, or 0644 is used when there is no old file.
    mode_t mode = ::stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644;
    // The data is synced before the rename, so that a system crash does not leave the new name on
    // unwritten content.
    bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Saved at once, since the close and unlink below may overwrite errno before it is logged.
    int error = errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        ::unlink(temp.c_str());
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "Ini::WriteString", "Cannot write %s : %s", path, std::strerror(error));
    }
    return ok;
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Refuses what would read back as something else: a ']' would end the section name early, a '='
// would cut the key, a leading '[' or ';' would turn the entry into a head or comment, and a line
// break would start another line. section must not be null; a null key or value means removal and
// passes.
bool ValidNames(const char* section, const char* key, const char* value)
{
    std::string_view s = section;
    if (HasLineBreak(s) || s.find(']') != std::string_view::npos)
        return false;
    if (key)
    {
        std::string_view k = Trim(key);
        if (k.empty() || HasLineBreak(k) || k.find('=') != std::string_view::npos || k.front() == '[' ||
            k.front() == ';')
            return false;
    }
    return !(value && HasLineBreak(value));
}

unsigned CopyOut(std::string_view text, char* out, unsigned size)
{
    if (!out || size == 0)
        return 0;
    // One byte is kept for the terminator: "hello" into a size of 4 gives "hel" and returns 3. The
    // zero check above keeps size - 1 from wrapping.
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<unsigned>(n);
}

std::mutex& WriteLock()
{
    // One mutex for all paths, created on first use. It does not hold off writers in other
    // processes.
    static std::mutex lock;
    return lock;
}
} // namespace

namespace Ini
{
// Reads digits up to the first other character: "12abc" gives 12 and "abc" gives 0. The default is
// returned only for blank text.
int ParseInt(std::string_view value, int defaultValue)
{
    value = Trim(value);
    if (value.empty())
        return defaultValue;
    bool negative = false;
    if (value.front() == '+' || value.front() == '-')
    {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // Unsigned arithmetic makes an oversized number wrap instead of overflowing a signed int, so
    // "4294967295" gives -1.
    std::uint32_t number = 0;
    for (char c : value)
    {
        if (c < '0' || c > '9')
            break;
        number = number * 10u + static_cast<std::uint32_t>(c - '0');
    }
    if (negative)
        number = 0u - number;
    return static_cast<int>(number);
}

int GetInt(const char* section, const char* key, int defaultValue, const char* path)
{
    // The file is read and parsed anew on every call; a caller that wants many values can load one
    // CIniFile instead.
    CIniFile file;
    if (!path || !file.Load(path))
        return defaultValue;
    return file.GetInt(section, key, defaultValue);
}

unsigned GetString(const char* section, const char* key, const char* defaultValue, char* out, unsigned size,
                   const char* path)
{
    CIniFile file;
    if (!path || !file.Load(path))
        return CopyOut(defaultValue ? defaultValue : "", out, size);
    return file.GetString(section, key, defaultValue, out, size);
}

namespace
{
// The head line of the first section named `section` (compared trimmed, as section names are
// read trimmed); lines.size() when there is none.
std::size_t FindSection(const std::vector<RawLine>& lines, const char* section)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        LineKind kind = Classify(WithoutMark(lines[i].text, i));
        if (kind.type == LineKind::SectionHead && SameName(kind.name, Trim(section)))
            return i;
    }
    return lines.size();
}

// Sets (value), removes (no value) or adds the key in the section whose lines run from head to
// stop. False when there is nothing to change: a key to remove that is not there.
bool EditEntry(std::vector<RawLine>& lines, std::size_t head, std::size_t stop, const char* key, const char* value,
               const std::string& newLine)
{
    // found equal to stop means the key is not there. lastFilled starts at the head, so a section
    // without filled lines gets its new key directly below the head.
    std::size_t found = stop;
    std::size_t lastFilled = head;
    for (std::size_t i = head + 1; i < stop; ++i)
    {
        LineKind kind = Classify(lines[i].text);
        if (kind.type == LineKind::Entry && SameName(kind.name, Trim(key)))
        {
            found = i;
            break;
        }
        if (!Trim(lines[i].text).empty())
            lastFilled = i;
    }
    if (found != stop)
    {
        if (value)
            lines[found] = {newLine, "\r\n"};
        else
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
        return true;
    }
    if (!value)
        return false;
    // New keys go after the section's last non-blank line, so blank lines that separate it from
    // the next section stay where they are.
    if (lines[lastFilled].end.empty())
        lines[lastFilled].end = "\r\n";
    // With "[A]", "x=1", a blank line and "[B]", head is 0, stop is 3 and lastFilled is 1, so the
    // key goes in at index 2, before the blank line.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastFilled + 1), RawLine{newLine, "\r\n"});
    return true;
}

// Applies one write to the file's lines: no key removes the section, no value the key. False
// when there is nothing to change.
bool EditLines(std::vector<RawLine>& lines, const char* section, const char* key, const char* value,
               const std::string& newLine)
{
    const std::size_t head = FindSection(lines, section);
    if (head == lines.size())
    {
        if (!key || !value)
            return false;
        // Without a line end the new section head would be glued to the file's last line.
        if (!lines.empty() && lines.back().end.empty())
            lines.back().end = "\r\n";
        lines.push_back({std::string("[") + section + "]", "\r\n"});
        lines.push_back({newLine, "\r\n"});
        return true;
    }
    // A section runs to the next head or the end of the file, so removing it also takes the
    // comments and blank lines below its head.
    std::size_t stop = head + 1;
    while (stop < lines.size() && Classify(lines[stop].text).type != LineKind::SectionHead)
        ++stop;
    if (!key)
    {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(head), lines.begin() + static_cast<std::ptrdiff_t>(stop));
        return true;
    }
    return EditEntry(lines, head, stop, key, value, newLine);
}
} // namespace

bool WriteString(const char* section, const char* key, const char* value, const char* path)
{
    if (!section || !path || !ValidNames(section, key, value))
        return false;

    // Held from the read to the rename. Otherwise two threads could edit the same old content and
    // the later rename would drop the other's change.
    std::lock_guard<std::mutex> guard(WriteLock());
    std::string content;
    if (ReadWhole(path, content) == ReadResult::Failed)
    {
        ZIR_LOG_AS(DefaultLog, LOG_ERR, "Ini::WriteString", "Cannot read %s : %s", path, std::strerror(errno));
        return false;
    }
    std::vector<RawLine> lines = SplitLines(content);
    // The key is trimmed but the value is written as given. Blanks around the value are lost when
    // it is read back.
    const std::string newLine = key && value ? std::string(Trim(key)) + "=" + value : std::string();
    // Nothing to change counts as success, and the file is not rewritten.
    if (!EditLines(lines, section, key, value, newLine))
        return true;

    std::string updated;
    updated.reserve(content.size() + newLine.size() + 16);
    for (const RawLine& line : lines)
    {
        updated += line.text;
        updated += line.end;
    }
    return ReplaceFile(path, updated);
}
} // namespace Ini

bool CIniFile::Load(const char* path)
{
    std::string content;
    if (ReadWhole(path, content) != ReadResult::Read)
    {
        // A failed load also drops what an earlier one read, so look-ups do not answer with old
        // values.
        m_sections.clear();
        return false;
    }
    Parse(content);
    return true;
}

void CIniFile::Parse(std::string_view text)
{
    m_sections.clear();
    if (text.substr(0, ByteOrderMark.size()) == ByteOrderMark)
        text.remove_prefix(ByteOrderMark.size());
    // Adding a section may move the vector's elements, so current is set again after each
    // push_back. While it is null, entries above the first head are dropped.
    Section* current = nullptr;
    while (!text.empty())
    {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        LineKind kind = Classify(line);
        if (kind.type == LineKind::SectionHead)
        {
            m_sections.push_back({std::string(kind.name), {}});
            current = &m_sections.back();
        }
        else if (kind.type == LineKind::Entry && current)
        {
            current->entries.push_back({std::string(kind.name), std::string(kind.value)});
        }
    }
}

const CIniFile::Section* CIniFile::FindSection(const char* section) const
{
    if (!section)
        return nullptr;
    // Names are read trimmed ("[ A ]" is section "A"), so the name asked for is trimmed as well.
    const std::string_view wanted = Trim(section);
    for (const Section& s : m_sections)
    {
        if (SameName(s.name, wanted))
            return &s;
    }
    return nullptr;
}

// Returns the first entry with that name. The pointer refers into m_sections, so the next Load or
// Parse invalidates it.
const std::string* CIniFile::Find(const char* section, const char* key) const
{
    const Section* s = FindSection(section);
    if (!s || !key)
        return nullptr;
    std::string_view wanted = Trim(key);
    for (const Entry& e : s->entries)
    {
        if (SameName(e.key, wanted))
            return &e.value;
    }
    return nullptr;
}

int CIniFile::GetInt(const char* section, const char* key, int defaultValue) const
{
    const std::string* value = Find(section, key);
    return value ? Ini::ParseInt(*value, defaultValue) : defaultValue;
}

unsigned CIniFile::GetString(const char* section, const char* key, const char* defaultValue, char* out,
                             unsigned size) const
{
    const std::string* value = Find(section, key);
    // A key that is present but empty yields the empty string here, whereas GetInt falls back to
    // the default for it.
    if (value)
        return CopyOut(*value, out, size);
    return CopyOut(defaultValue ? defaultValue : "", out, size);
}

std::size_t CIniFile::KeyCount(const char* section) const
{
    const Section* s = FindSection(section);
    return s ? s->entries.size() : 0;
}

// Keys come in file order, spelled as in the file, and a repeated key is listed each time, which
// matches KeyCount.
std::vector<std::string> CIniFile::Keys(const char* section) const
{
    std::vector<std::string> keys;
    if (const Section* s = FindSection(section))
        for (const Entry& entry : s->entries)
            keys.push_back(entry.key);
    return keys;
}
