#pragma once
// The constant table of the packet cipher: 2 pages x 10 rows x 40 bytes, the same in every peer
// that talks to the management server. Read-only; any thread.

#include <cstddef>
#include <cstdint>

namespace CipherTable
{
inline constexpr std::size_t Pages = 2;
inline constexpr std::size_t Rows = 10;
inline constexpr std::size_t Columns = 40;
inline constexpr std::size_t Size = Pages * Rows * Columns;   // 800

// Byte index = page * 400 + row * 40 + column. Page 0 row 0 enciphers headers, page 1 bodies.
extern const std::uint8_t Values[Size];

inline const std::uint8_t* Row(std::size_t page, std::size_t row)
{
    return Values + page * Rows * Columns + row * Columns;
}
} // namespace CipherTable
