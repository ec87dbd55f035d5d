#pragma once
// Stored form of operator passwords: argon2id hashes in libsodium's "$argon2id$..." text form,
// which is about 100 characters and always longer than the 16-byte password field, so it is
// told apart from a clear-text value put into the database by other means.
// Stateless; any thread (libsodium is initialised once, on first use).

#include <cstddef>
#include <string>

class CPasswordHash
{
public:
    // Work limits of one hash or verify: about 20 ms on the development machine, so a login
    // that runs on the process thread does not hold up the other sessions for long.
    static constexpr unsigned long long OpsLimit = 2;
    static constexpr std::size_t MemLimit = 16u * 1024u * 1024u;
    // The password field of an account record is 16 bytes; longer input is cut to that.
    static constexpr std::size_t MaxPasswordLength = 16;

    CPasswordHash() = delete;

    // Fills `stored` with a freshly salted hash of `password` (at most 16 bytes of it count).
    // False when libsodium cannot be initialised or cannot get its work memory. Any thread.
    [[nodiscard]] static bool Hash(const char* password, std::string& stored);

    // Whether a stored value is in hash form (as opposed to clear text). Any thread.
    static bool IsHashForm(const std::string& stored);

    // Whether a hash-form value asks for no more work than the suite's own hashes: memory,
    // passes and lanes within OpsLimit / MemLimit / one lane. A row edited by hand to ask for
    // more would make every attempt on it take seconds and gigabytes. Clear text is within.
    static bool IsWithinCost(const std::string& stored);

    // Whether `password` (at most 16 bytes of it) matches the stored form: a hash is verified
    // with its own salt (its cost must be within IsWithinCost, else it never matches); a
    // clear-text value is compared over at most 16 characters.
    // An empty password never matches. Any thread.
    static bool Matches(const std::string& stored, const char* password);

    // A copy of `password` limited to the 16-byte field (stops at its first zero byte).
    static std::string FromField(const char* field);
};
