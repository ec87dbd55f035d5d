#include "BaseLibrary/Crash/SafeFormat.h"

#include <cstdint>

namespace
{
class CSink
{
public:
    CSink(char* out, std::size_t size) : m_out(out), m_size(size) {}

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
    if (left)
        sink.Repeat(' ', fill);
}

int Digits(char* buffer, std::uint64_t value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    int n = 0;
    do
    {
        reversed[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        buffer[i] = reversed[n - 1 - i];
    return n;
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
        ++p;
        bool left = false;
        char pad = ' ';
        for (;; ++p)
        {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                pad = '0';
            else
                break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        int longs = 0;
        for (; *p == 'l' || *p == 'z'; ++p)
            longs += (*p == 'z') ? 2 : 1;
        char number[32];
        switch (*p)
        {
        case '%':
            sink.Put('%');
            break;
        case 'c':
        {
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
            long long value = longs == 0 ? va_arg(args, int) : longs == 1 ? va_arg(args, long) : va_arg(args, long long);
            const bool negative = value < 0;
            const std::uint64_t magnitude =
                negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
            int n = 0;
            if (negative)
                number[n++] = '-';
            n += Digits(number + n, magnitude, 10, false);
            if (negative && pad == '0' && !left && width > n)
            {
                // The sign goes before the zeros.
                sink.Put('-');
                PutField(sink, number + 1, n - 1, width - 1, false, '0');
            }
            else
                PutField(sink, number, n, width, left, left ? ' ' : pad);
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
