/*
 * Judges by file type and permission bits whether a TLS file may be used, and brings fingerprints
 * to one spelling that plain string comparison can match. Both file checks share the same stat
 * step and then test their own mask of mode bits; contents are not opened here. A refusal leaves
 * one line in `error`, and a pass leaves `error` as it was.
 */
#include "BaseLibrary/Network/Tls/TlsFiles.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace TlsFiles
{
namespace
{
bool StatRegular(const std::string& path, struct stat& info, std::string& error)
{
    // stat follows symbolic links, so a link is judged by the file it points to.
    if (::stat(path.c_str(), &info) != 0)
    {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        error = path + ": not a regular file";
        return false;
    }
    return true;
}

std::string OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
} // namespace

bool CheckSecretFile(const std::string& path, std::string& error)
{
    struct stat info{};
    if (!StatRegular(path, info, error))
        return false;
    // Any group or other bit refuses: 0640 & 0077 leaves 0040, while 0600 and 0400 leave 0.
    if ((info.st_mode & 0077) != 0)
    {
        error = path + ": a private key must be readable by its owner only (mode " + OctalMode(info.st_mode) +
                "); run chmod 600 " + path;
        return false;
    }
    return true;
}

bool CheckPublicFile(const std::string& path, std::string& error)
{
    struct stat info{};
    if (!StatRegular(path, info, error))
        return false;
    // Only write bits count here: 0644 passes, 0666 leaves 0022.
    if ((info.st_mode & 0022) != 0)
    {
        error = path + ": may be changed by other users (mode " + OctalMode(info.st_mode) + "); run chmod go-w " + path;
        return false;
    }
    return true;
}

std::string Fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text = "SHA256:";
    for (unsigned i = 0; i < length; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

bool NormalizeFingerprint(const std::string& text, std::string& canonical)
{
    static const std::string prefix = "SHA256:";
    // 7 + 64 = 71 characters, checked first so that the prefix loop stays within `text`.
    if (text.size() != prefix.size() + 64)
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    std::string result = prefix;
    for (std::size_t i = prefix.size(); i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return false;
        result += static_cast<char>(std::tolower(c));
    }
    // Assigned only after every digit has passed, so a refused text leaves the caller's value
    // alone.
    canonical = result;
    return true;
}
} // namespace TlsFiles
