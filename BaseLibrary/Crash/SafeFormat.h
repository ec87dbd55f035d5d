#pragma once
// printf-style formatting that is safe inside a signal handler: no allocation, no locale, no
// lock. Understands the conversions the crash report uses: %d %i %u %x %X %c %s %p %%, the flags
// '-' and '0', a field width, and the length modifiers l, ll and z.

#include <cstdarg>
#include <cstddef>

// Writes at most size - 1 characters and a terminator. Returns the length the full text would
// have (like snprintf), or -1 for an unknown conversion.
int SafeFormat(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int SafeVFormat(char* out, std::size_t size, const char* format, va_list args);
