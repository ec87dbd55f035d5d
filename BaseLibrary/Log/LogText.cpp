/*
 * Escapes control characters either into a caller's fixed buffer, without allocating, or into the
 * string a CLogText owns. Both ways go through PutEscaped, so a byte looks the same in each.
 */
#include "BaseLibrary/Log/LogText.h"

#include <cstring>

namespace
{
// Characters that `c` takes once escaped (1 when it needs none).
std::size_t EscapedWidth(unsigned char c)
{
    // Must agree with what PutEscaped writes: the bounded writer relies on this width to decide
    // whether a whole escape still fits.
    if (c == '\n')
        return 2;
    if (c < 0x20 || c == 0x7F)
        return 4;
    return 1;
}

char* PutEscaped(unsigned char c, char* out)
{
    // The two digits are the high and low half of the byte: 0x1B gives Hex[1] and Hex[11], so
    // "\x1B".
    static const char Hex[] = "0123456789ABCDEF";
    if (c == '\n')
    {
        *out++ = '\\';
        *out++ = 'n';
    }
    else if (c < 0x20 || c == 0x7F)
    {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = Hex[c >> 4];
        *out++ = Hex[c & 0x0F];
    }
    else
        *out++ = static_cast<char>(c);
    return out;
}
} // namespace

std::size_t ZirEscapeLogText(const char* text, std::size_t length, char* out, std::size_t size)
{
    if (size == 0)
        return 0;
    char* const begin = out;
    char* const last = out + size - 1;  // room kept for the terminator
    for (std::size_t i = 0; text && i < length && text[i] != '\0'; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (static_cast<std::size_t>(last - out) < EscapedWidth(c))
            break;
        out = PutEscaped(c, out);
    }
    *out = '\0';
    return static_cast<std::size_t>(out - begin);
}

CLogText::CLogText(const char* text) : CLogText(text, text ? std::strlen(text) : 0) {}

CLogText::CLogText(const char* text, std::size_t length)
{
    if (!text)
        return;
    // The limit counts input bytes; 4096 control characters can still grow to 16384 characters.
    if (length > MaxInput)
        length = MaxInput;
    // memchr looks no further than length, so a field without a terminator is not read past its
    // end.
    const void* zero = std::memchr(text, '\0', length);
    const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : length;
    m_text.reserve(end);
    char escaped[4];
    for (std::size_t i = 0; i < end; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char* stop = PutEscaped(c, escaped);
        m_text.append(escaped, static_cast<std::size_t>(stop - escaped));
    }
}
