#include "ManageLibrary/UserManage/PasswordHash.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <sodium.h>

namespace
{
constexpr char HashPrefix[] = "$argon2id$";

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Wipes a copy of a password when it goes out of scope.
class CWipedText
{
public:
    explicit CWipedText(std::string text) : m_text(std::move(text)) {}
    ~CWipedText() { sodium_memzero(m_text.data(), m_text.size()); }
    CWipedText(const CWipedText&) = delete;
    CWipedText& operator=(const CWipedText&) = delete;
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};
} // namespace

std::string CPasswordHash::FromField(const char* field)
{
    if (!field)
        return std::string();
    return std::string(field, ::strnlen(field, MaxPasswordLength));
}

bool CPasswordHash::Hash(const char* password, std::string& stored)
{
    if (!SodiumReady())
        return false;
    CWipedText given(FromField(password));
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(out, given.Text().data(), given.Text().size(), OpsLimit, MemLimit) != 0)
        return false;
    stored.assign(out);
    return true;
}

bool CPasswordHash::IsHashForm(const std::string& stored)
{
    return stored.size() > MaxPasswordLength && stored.compare(0, sizeof(HashPrefix) - 1, HashPrefix) == 0;
}

bool CPasswordHash::IsWithinCost(const std::string& stored)
{
    if (!IsHashForm(stored))
        return true;
    // "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$salt$hash"
    unsigned long long memoryKiB = 0, passes = 0, lanes = 0;
    int version = 0, end = 0;
    if (std::sscanf(stored.c_str(), "$argon2id$v=%d$m=%llu,t=%llu,p=%llu$%n", &version, &memoryKiB, &passes, &lanes,
                    &end) != 4 ||
        end == 0)
        return false;
    return memoryKiB <= MemLimit / 1024 && passes <= OpsLimit && lanes == 1;
}

bool CPasswordHash::Matches(const std::string& stored, const char* password)
{
    CWipedText given(FromField(password));
    // An empty password opens no account, whatever is stored (an empty column, or the hash of an
    // empty text): a management login without a password would let anybody in.
    if (given.Text().empty())
        return false;
    if (!IsHashForm(stored))
        return std::strncmp(given.Text().c_str(), stored.c_str(), MaxPasswordLength) == 0;
    // libsodium reads the hash text as a zero-terminated string of bounded size.
    if (stored.size() >= crypto_pwhash_STRBYTES || !IsWithinCost(stored) || !SodiumReady())
        return false;
    return crypto_pwhash_str_verify(stored.c_str(), given.Text().data(), given.Text().size()) == 0;
}
