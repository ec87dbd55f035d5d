#pragma once
// The packet cipher: per-packet body keys, the header cipher and the body cipher.
// One process-wide instance is constructed before main and destroyed at exit; Instance()
// returns it. Any thread may call every method without a lock: the ciphers only read the
// constant table, and GetNextKey moves the key cursor with relaxed atomic operations, so two
// threads may draw the same key, which is harmless.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class CPacketCipher
{
public:
    static constexpr std::size_t DigitCount = 100;
    using Digits = std::array<std::uint8_t, DigitCount>;

    // Draws the digit sequence and the cursor from the C library's generator seeded with the
    // current time, and becomes the process-wide instance when there is none yet.
    CPacketCipher();
    // A cipher with a given sequence (each digit 0..9) and cursor (0..99), for tests. It never
    // becomes the process-wide instance.
    CPacketCipher(const Digits& digits, std::uint32_t cursor);
    ~CPacketCipher();
    CPacketCipher(const CPacketCipher&) = delete;
    CPacketCipher& operator=(const CPacketCipher&) = delete;

    // The process-wide instance; null only before its construction or after its destruction.
    static CPacketCipher* Instance();

    // Moves the cursor by two positions (wrapping at 100) and returns
    // 0x10000 + digit[cursor] * 256 + digit[cursor - 1], where position 99 precedes position 0.
    std::uint32_t GetNextKey();

    // In place on the 11 header bytes 1..11 (header points at byte 0, which stays untouched).
    static void EncodeHeader(char* header);
    static void DecodeHeader(char* header);

    // In place on count body bytes. A key is valid when it is at most 0x1FFFF and both row bytes
    // are at most 9; an invalid key returns false and leaves the bytes untouched. Encoding and
    // decoding are the same operation.
    [[nodiscard]] static bool EncodeBody(char* body, std::size_t count, std::uint32_t key);
    [[nodiscard]] static bool DecodeBody(char* body, std::size_t count, std::uint32_t key);
    static bool IsValidKey(std::uint32_t key);

    // Observers for tests.
    const Digits& GetDigits() const { return m_digits; }
    std::uint32_t GetCursor() const { return m_cursor.load(std::memory_order_relaxed); }

private:
    Digits m_digits{};                       // constant after construction
    std::atomic<std::uint32_t> m_cursor{0};  // position of the last key's first digit
};
