#pragma once
// Text from outside the program (a peer's IDs, names, command texts, paths, process names, or
// anything read from a file or socket) made safe to put into a log line: control characters
// cannot start a new line or move the cursor, so nobody can forge an entry or hide one. A line
// break becomes the two characters "\n"; every other byte below 0x20, and 0x7F, becomes "\xNN"
// (two upper-case hex digits). Other bytes, backslashes and UTF-8 included, stay as they are.
// Any thread; no shared state.

#include <cstddef>
#include <string>

// Writes the escaped form of the `length` bytes at `text` (a zero byte ends the text early) to
// `out` of `size` bytes, always zero-terminated when size > 0; an escape that does not fit whole
// is left out together with the rest. Returns the characters written (without the terminator).
// For writers that must not allocate (a journal sink, a crash path).
std::size_t ZirEscapeLogText(const char* text, std::size_t length, char* out, std::size_t size);

// The escaped copy of one outside text, for one log call:
//     ZIR_LOG(DefaultLog, LOG_ERR, "ID:%s/...", CLogText(record.szID, sizeof(record.szID)).c_str());
class CLogText
{
public:
    // Longer outside texts are cut (an entry is cut at 16 KiB anyway).
    static constexpr std::size_t MaxInput = 4096;

    // Zero-terminated text; a null pointer gives an empty text.
    explicit CLogText(const char* text);
    // At most `length` bytes (a fixed-width field that a peer may have filled to the end).
    CLogText(const char* text, std::size_t length);
    explicit CLogText(const std::string& text) : CLogText(text.data(), text.size()) {}

    const char* c_str() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};
