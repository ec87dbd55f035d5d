#include "ZirServerLibrary/Network/Packet/PacketCipher.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ZirServerLibrary/Network/Packet/CipherTable.h"

namespace
{
std::atomic<CPacketCipher*> g_instance{nullptr};

// The process-wide cipher. Constructed right after the logs and destroyed right before them,
// so other globals may wrap and unwrap in their constructors and destructors.
__attribute__((init_priority(102))) CPacketCipher g_packetCipher;

// Bytes of the body pattern handled per step: a whole number of 40-byte table rows and of
// 16-byte vectors.
constexpr std::size_t PatternBytes = 80;
typedef std::uint8_t Vec16 __attribute__((vector_size(16)));

inline std::uint8_t RotateLeft(std::uint8_t v) { return static_cast<std::uint8_t>((v << 1) | (v >> 7)); }
inline std::uint8_t RotateRight(std::uint8_t v) { return static_cast<std::uint8_t>((v >> 1) | (v << 7)); }

inline void XorVector(std::uint8_t* data, Vec16 pattern)
{
    Vec16 v;
    std::memcpy(&v, data, sizeof(v));
    v ^= pattern;
    std::memcpy(data, &v, sizeof(v));
}

// XORs count bytes with rows a and b of a page. The two rows combine into one 40-byte pattern,
// which is laid out twice so that 16-byte vectors stay in step with the data.
void ApplyBodyPattern(std::uint8_t* data, std::size_t count, const std::uint8_t* rowA,
                      const std::uint8_t* rowB)
{
    alignas(16) std::uint8_t pattern[PatternBytes];
    for (std::size_t i = 0; i < CipherTable::Columns; ++i)
    {
        pattern[i] = static_cast<std::uint8_t>(rowA[i] ^ rowB[i]);
        pattern[i + CipherTable::Columns] = pattern[i];
    }

    Vec16 p0, p1, p2, p3, p4;
    std::memcpy(&p0, pattern, 16);
    std::memcpy(&p1, pattern + 16, 16);
    std::memcpy(&p2, pattern + 32, 16);
    std::memcpy(&p3, pattern + 48, 16);
    std::memcpy(&p4, pattern + 64, 16);

    std::size_t done = 0;
    for (; done + PatternBytes <= count; done += PatternBytes)
    {
        std::uint8_t* d = data + done;
        XorVector(d, p0);
        XorVector(d + 16, p1);
        XorVector(d + 32, p2);
        XorVector(d + 48, p3);
        XorVector(d + 64, p4);
    }
    for (std::size_t i = 0; done + i < count; ++i)
    {
        data[done + i] ^= pattern[i];
    }
}
} // namespace

CPacketCipher::CPacketCipher()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (std::size_t i = 0; i < DigitCount; ++i)
    {
        // Two equal neighbouring digits would give a key whose rows cancel out.
        do
        {
            m_digits[i] = static_cast<std::uint8_t>(std::rand() % 10);
        } while (i >= 2 && m_digits[i] == m_digits[i - 1]);
    }
    m_cursor.store(static_cast<std::uint32_t>(std::rand() % 100), std::memory_order_relaxed);

    CPacketCipher* expected = nullptr;
    g_instance.compare_exchange_strong(expected, this);
}

CPacketCipher::CPacketCipher(const Digits& digits, std::uint32_t cursor)
    : m_digits(digits), m_cursor(cursor % DigitCount)
{
    for (auto& digit : m_digits)
    {
        digit = static_cast<std::uint8_t>(digit % 10);
    }
}

CPacketCipher::~CPacketCipher()
{
    CPacketCipher* expected = this;
    g_instance.compare_exchange_strong(expected, nullptr);
}

CPacketCipher* CPacketCipher::Instance()
{
    return g_instance.load(std::memory_order_acquire);
}

std::uint32_t CPacketCipher::GetNextKey()
{
    // Load and store rather than one read-modify-write: concurrent callers may draw the same
    // key, which is harmless, and the key sequence of a single thread stays exact.
    const std::uint32_t cursor = (m_cursor.load(std::memory_order_relaxed) + 2) % DigitCount;
    m_cursor.store(cursor, std::memory_order_relaxed);
    const std::uint32_t before = cursor == 0 ? DigitCount - 1 : cursor - 1;
    return 0x10000u + m_digits[cursor] * 256u + m_digits[before];
}

void CPacketCipher::EncodeHeader(char* header)
{
    const std::uint8_t* row = CipherTable::Row(0, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(header) + 1;
    for (std::size_t i = 0; i < 11; ++i)
    {
        bytes[i] = RotateLeft(static_cast<std::uint8_t>(bytes[i] ^ row[i]));
    }
}

void CPacketCipher::DecodeHeader(char* header)
{
    const std::uint8_t* row = CipherTable::Row(0, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(header) + 1;
    for (std::size_t i = 0; i < 11; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(RotateRight(bytes[i]) ^ row[i]);
    }
}

bool CPacketCipher::IsValidKey(std::uint32_t key)
{
    return key <= 0x1FFFFu && ((key >> 8) & 0xFFu) <= 9 && (key & 0xFFu) <= 9;
}

bool CPacketCipher::EncodeBody(char* body, std::size_t count, std::uint32_t key)
{
    if (!IsValidKey(key))
    {
        return false;
    }
    const std::size_t page = key >> 16;
    ApplyBodyPattern(reinterpret_cast<std::uint8_t*>(body), count,
                     CipherTable::Row(page, (key >> 8) & 0xFFu), CipherTable::Row(page, key & 0xFFu));
    return true;
}

bool CPacketCipher::DecodeBody(char* body, std::size_t count, std::uint32_t key)
{
    // XOR with both rows is its own inverse; the order of the rows does not matter.
    return EncodeBody(body, count, key);
}
