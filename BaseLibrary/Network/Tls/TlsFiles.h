#pragma once
// Checks on the files TLS is set up from, and the certificate fingerprints operators compare.

#include <string>

#include <openssl/types.h>

namespace TlsFiles
{
// A private key: a regular file that only its owner may read or write (0600 or 0400). False with
// one line for the operator in `error` (what is wrong and the chmod that fixes it).
bool CheckSecretFile(const std::string& path, std::string& error);
// A certificate, CA or revocation list: a regular file that neither group nor others may write
// (whoever can replace it decides whom the program trusts).
bool CheckPublicFile(const std::string& path, std::string& error);

// "SHA256:" and the 64 lower-case hex digits of the certificate's SHA-256 digest (DER).
std::string Fingerprint(X509* certificate);
// A fingerprint as an operator may write it ("sha256:" in any case, hex digits in any case) in
// its canonical form; false when it is not "SHA256:" followed by exactly 64 hex digits.
bool NormalizeFingerprint(const std::string& text, std::string& canonical);
} // namespace TlsFiles
