/*
 * Formats text into a caller's buffer using only the stack. SafeFormat wraps its arguments for
 * SafeVFormat, which copies plain characters and, at each '%', lets ReadConversion parse the
 * options before it fetches the matching argument. Numbers become digits in a small local array,
 * and PutField pads them to the width. The output goes through one CSink, which drops what does
 * not fit but keeps counting, so the full length is known at the end.
 */
#include "BaseLibrary/Crash/SafeFormat.h"

#include <cstdint>

namespace
{
class CSink
{
public:
    CSink(char* out, std::size_t size) : m_out(out), m_size(size) {}

    // Stores c only while a byte remains for the terminator, but counts it regardless. With size
    // 4, "hello" stores "hel", Finish puts the terminator at index 3, and the result is 5. Size 0
    // writes nothing at all.
    void Put(char c)
    {
        if (m_size != 0 && m_length + 1 < m_size)
            m_out[m_length] = c;
        ++m_length;
    }
    void Repeat(char c, int count)
    {
        for (int i = 0; i < count; ++i)
            Put(c);
    }
    int Finish()
    {
        if (m_size != 0)
            m_out[m_length < m_size ? m_length : m_size - 1] = '\0';
        return static_cast<int>(m_length);
    }

private:
    char* m_out;
    std::size_t m_size;
    std::size_t m_length = 0;
};

// Writes text (length characters) into a field of the given width.
void PutField(CSink& sink, const char* text, int length, int width, bool left, char pad)
{
    const int fill = width > length ? width - length : 0;
    if (!left)
        sink.Repeat(pad, fill);
    for (int i = 0; i < length; ++i)
        sink.Put(text[i]);
    // Padding on the right is spaces even if pad is '0', since trailing zeros would change a
    // number's value.
    if (left)
        sink.Repeat(' ', fill);
}

// Produces the digits from the lowest up and then reverses them: 26 in base 16 yields 'a', then
// '1', and is stored as "1a". No terminator is written; the caller uses the returned count.
int Digits(char* buffer, std::uint64_t value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    int n = 0;
    // The body runs at least once so that 0 prints as "0".
    do
    {
        reversed[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        buffer[i] = reversed[n - 1 - i];
    return n;
}

// What goes between a '%' and its conversion letter: flags '-' and '0', a width, and 'l'
// (long), "ll" or 'z' (long long).
struct CConversion
{
    bool left = false;
    char pad = ' ';
    int width = 0;
    int longs = 0;
};

// Reads the flags, width and length of a conversion from p (just past its '%'); returns where
// its letter is.
const char* ReadConversion(const char* p, CConversion& conversion)
{
    // Flags are consumed before the width, so in "%08x" the 0 sets the padding and 8 is the width,
    // while the 0 in "%10d" belongs to the width.
    for (;; ++p)
    {
        if (*p == '-')
            conversion.left = true;
        else if (*p == '0')
            conversion.pad = '0';
        else
            break;
    }
    while (*p >= '0' && *p <= '9')
        conversion.width = conversion.width * 10 + (*p++ - '0');
    for (; *p == 'l' || *p == 'z'; ++p)
        conversion.longs += (*p == 'z') ? 2 : 1;
    return p;
}

void PutSigned(CSink& sink, long long value, const CConversion& conversion)
{
    char number[32];
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude does
    // not fit the signed type.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    int n = 0;
    if (negative)
        number[n++] = '-';
    n += Digits(number + n, magnitude, 10, false);
    // For -42 with "%05d", number holds "-42" and n is 3. The sign is put first, then "42" is
    // padded to width 4, which gives "-0042" instead of "00-42".
    if (negative && conversion.pad == '0' && !conversion.left && conversion.width > n)
    {
        // The sign goes before the zeros.
        sink.Put('-');
        PutField(sink, number + 1, n - 1, conversion.width - 1, false, '0');
    }
    else
        PutField(sink, number, n, conversion.width, conversion.left, conversion.left ? ' ' : conversion.pad);
}
} // namespace

int SafeVFormat(char* out, std::size_t size, const char* format, va_list args)
{
    CSink sink(out, size);
    for (const char* p = format; *p != '\0'; ++p)
    {
        if (*p != '%')
        {
            sink.Put(*p);
            continue;
        }
        CConversion conversion;
        // Leaves p on the conversion letter, and the loop's ++p then steps past it. A format that
        // ends inside a conversion puts p on the terminator, which reaches the default case and
        // returns before that step.
        p = ReadConversion(p + 1, conversion);
        const auto [left, pad, width, longs] = conversion;
        char number[32];
        switch (*p)
        {
        case '%':
            sink.Put('%');
            break;
        case 'c':
        {
            // A char passed through an ellipsis is promoted to int, so it must be fetched as one.
            const char c = static_cast<char>(va_arg(args, int));
            PutField(sink, &c, 1, width, left, ' ');
            break;
        }
        case 's':
        {
            const char* text = va_arg(args, const char*);
            if (text == nullptr)
                text = "(null)";
            int length = 0;
            while (text[length] != '\0')
                ++length;
            PutField(sink, text, length, width, left, ' ');
            break;
        }
        case 'd':
        case 'i':
        {
            // The type fetched must match what the caller passed, or the arguments after it would
            // be misread.
            const long long value = longs == 0 ? va_arg(args, int) : longs == 1 ? va_arg(args, long) : va_arg(args, long long);
            PutSigned(sink, value, conversion);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        {
            const std::uint64_t value = longs == 0   ? va_arg(args, unsigned)
                                        : longs == 1 ? va_arg(args, unsigned long)
                                                     : va_arg(args, unsigned long long);
            const int n = Digits(number, value, *p == 'u' ? 10 : 16, *p == 'X');
            PutField(sink, number, n, width, left, left ? ' ' : pad);
            break;
        }
        case 'p':
        {
            const auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
            number[0] = '0';
            number[1] = 'x';
            const int n = 2 + Digits(number + 2, value, 16, false);
            PutField(sink, number, n, width, left, ' ');
            break;
        }
        default:
            // Terminates the text written so far, so the buffer is a valid string even when -1 is
            // returned.
            sink.Finish();
            return -1;
        }
    }
    return sink.Finish();
}

int SafeFormat(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = SafeVFormat(out, size, format, args);
    va_end(args);
    return n;
}
