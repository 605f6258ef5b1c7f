#pragma once
// Verification of downloaded installers and packages against a signature text
// "<key id>:<Base64 of an RSA signature over the SHA-512 digest of the whole file>".
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace bw::bm {

// Results of verifySignature.
enum SignatureResult : int {
    kSignatureValid = 0,     // the signature is valid for the data
    kSignatureMismatch = 1,  // well formed, known key, but not the data's signature (logged as a warning)
    kSignatureUnusable = 2,  // the check was impossible (logged as an error)
};

namespace sigverifier {

// Maps a key identifier to the PEM text of an RSA public key; empty when unknown.
using KeyProvider = std::function<std::string(const std::string& keyId)>;

// The built-in key table (public keys only).
std::string publicKeyFor(const std::string& keyId);

// Checks `text` against the data of `stream` (read to its end). Throws std::runtime_error:
// "Invalid signature format", "Unknown signature", and those of loadPublicKey and verifyFile.
bool parseSignature(std::istream& stream, const std::string& text, const KeyProvider& keys);

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
};
using PublicKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Decodes a PEM RSA public key (PKCS#1 or SubjectPublicKeyInfo). Throws std::runtime_error
// "Decoder context initialisation failed" or "Malformed public key data".
PublicKey loadPublicKey(const std::string& pem);

// RSA (PKCS #1 v1.5) over SHA-512 of the stream's remaining data. Throws std::runtime_error
// "Digest initialisation failed", "Digest update failed",
// "An error occurred while verifying the signature." and "Can't read the file being verified".
bool verifyFile(std::istream& stream, const std::vector<unsigned char>& signature, const std::string& pem);
// The same over a buffer.
bool verifyBuffer(const void* data, std::size_t size, const std::vector<unsigned char>& signature,
                  const std::string& pem);

// RFC 4648 alphabet; every other character (white space, "=") is skipped, and bits that do not
// make a whole byte at the end are dropped. Never fails.
std::vector<unsigned char> base64Decode(const std::string& text);

}  // namespace sigverifier

// Verifies a file by path. Never throws; returns a SignatureResult and logs failures.
int verifySignature(const std::filesystem::path& file, const std::string& signatureText) noexcept;
int verifySignature(const std::filesystem::path& file, const std::string& signatureText,
                    const sigverifier::KeyProvider& keys) noexcept;

// Verifies the bytes of an already open file from offset 0 to its end (pread: the descriptor's
// position is left alone), so that the caller can use exactly the bytes it verified. `name` is for
// the log.
int verifySignatureFd(int fd, const std::string& signatureText, const std::string& name) noexcept;
int verifySignatureFd(int fd, const std::string& signatureText, const std::string& name,
                      const sigverifier::KeyProvider& keys) noexcept;
// The first `length` bytes only, however long the file has grown; a file that ends sooner is not
// valid. For a file of someone else's, which can change while it is read.
int verifySignatureFd(int fd, std::uint64_t length, const std::string& signatureText, const std::string& name,
                      const sigverifier::KeyProvider& keys) noexcept;

// Verifies a buffer that the caller already holds.
int verifySignature(const void* data, std::size_t size, const std::string& signatureText,
                    const std::string& name) noexcept;
int verifySignature(const void* data, std::size_t size, const std::string& signatureText, const std::string& name,
                    const sigverifier::KeyProvider& keys) noexcept;

}  // namespace bw::bm
