#pragma once
// Message digests of file contents: one context reused for many files, reset by finalise.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace bw::bm::zep {

// One digest computation of a named algorithm ("sha256"). Not copyable.
class Hash {
public:
    // std::runtime_error "Unable to create hash." or "Unable to init hash." (also for an unknown
    // algorithm name).
    explicit Hash(const std::string& algorithm);
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash();

    // std::runtime_error "Unable to update hash.".
    void update(std::span<const unsigned char> bytes);
    void update(const void* data, std::size_t size);
    // The digest as lower-case hexadecimal text; the context is then ready for new data.
    // std::runtime_error "Unable to finalise hash." or "Unable to reset hash.".
    std::string finalise();

private:
    void* algorithm_ = nullptr;  // EVP_MD
    void* context_ = nullptr;    // EVP_MD_CTX
};

struct FileDigest {
    std::uint64_t size = 0;
    std::string hash;

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Reads the file once in blocks of 128 KiB. std::runtime_error "Unable to read entire source
// file." when it cannot be opened or read to its end.
FileDigest hashFile(Hash& hash, const std::filesystem::path& path);

}  // namespace bw::bm::zep
