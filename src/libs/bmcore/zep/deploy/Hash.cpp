/*
 * Wraps an OpenSSL digest context so that one fetched algorithm serves many inputs in turn: update
 * feeds bytes, finalise returns the digest as text and starts the context afresh. hashFile drives
 * such an object over a file and counts the bytes it feeds, so size and digest come from the same
 * reading.
 */
#include "bmcore/zep/deploy/Hash.h"

#include <openssl/evp.h>

#include <fstream>
#include <ios>
#include <stdexcept>
#include <vector>

#include "common/StillWorking.h"

namespace bw::bm::zep {

namespace {

EVP_MD* hashAlgorithm(void* p) { return static_cast<EVP_MD*>(p); }
EVP_MD_CTX* hashContext(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr std::size_t kHashFileBlock = 131072;

}  // namespace

Hash::Hash(const std::string& algorithm) {
    algorithm_ = EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr);
    context_ = EVP_MD_CTX_new();
    // The destructor does not run when a constructor throws, so each failure path frees what was
    // made. A failed fetch is caught only by the next check, since freeing a null algorithm is
    // harmless.
    if (context_ == nullptr) {
        EVP_MD_free(hashAlgorithm(algorithm_));
        throw std::runtime_error("Unable to create hash.");
    }
    if (algorithm_ == nullptr || EVP_DigestInit_ex(hashContext(context_), hashAlgorithm(algorithm_), nullptr) != 1) {
        EVP_MD_CTX_free(hashContext(context_));
        EVP_MD_free(hashAlgorithm(algorithm_));
        throw std::runtime_error("Unable to init hash.");
    }
}

Hash::~Hash() {
    EVP_MD_CTX_free(hashContext(context_));
    EVP_MD_free(hashAlgorithm(algorithm_));
}

void Hash::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(hashContext(context_), data, size) != 1) throw std::runtime_error("Unable to update hash.");
}

void Hash::update(std::span<const unsigned char> bytes) { update(bytes.data(), bytes.size()); }

std::string Hash::finalise() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hashContext(context_), digest, &length) != 1) {
        throw std::runtime_error("Unable to finalise hash.");
    }
    if (EVP_DigestInit_ex(hashContext(context_), hashAlgorithm(algorithm_), nullptr) != 1) {
        throw std::runtime_error("Unable to reset hash.");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // High half first: the byte 0x3a gives "3" then "a", so 32 bytes become 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0f]);
    }
    return text;
}

FileDigest hashFile(Hash& hash, const std::filesystem::path& path) {
    std::ifstream in;
    in.exceptions(std::ios::badbit);
    in.open(path, std::ios::binary);
    std::vector<char> buffer(kHashFileBlock);
    FileDigest digest;
    while (in.good()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        // The last read usually falls short and ends the loop, yet its bytes count: 300000 bytes
        // arrive as 131072, 131072 and 37856.
        if (got > 0) {
            digest.size += static_cast<std::uint64_t>(got);
            hash.update(buffer.data(), static_cast<std::size_t>(got));
        }
        utils::stillWorking("hash");
    }
    // A file that did not open skips the loop without reaching its end, and so fails here too.
    if (!in.eof()) throw std::runtime_error("Unable to read entire source file.");
    digest.hash = hash.finalise();
    return digest;
}

}  // namespace bw::bm::zep
