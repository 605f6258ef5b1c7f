#pragma once
// An RSA key pair made by the test process, to sign packages the way the maker signs them and to
// hand the public half to the code under test through a key provider.
#include "install/sigverifier/SigVerifier.h"

#include <filesystem>
#include <memory>
#include <string>

namespace bw::test::install {

class TestSigningKey {
public:
    // A new 4096-bit key (the size of the maker's signatures) under the identifier `keyId`.
    explicit TestSigningKey(std::string keyId = "BMTEST1");
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    const std::string& keyId() const noexcept { return keyId_; }
    std::string publicPem() const;
    // "<key id>:<Base64 of the signature over the SHA-512 digest of `data`>".
    std::string signatureOf(const std::string& data) const;
    std::string signatureOfFile(const std::filesystem::path& file) const;
    // Knows this key's identifier only.
    bm::sigverifier::KeyProvider provider() const;

private:
    struct Key;
    std::string keyId_;
    std::unique_ptr<Key> key_;
};

// A provider that knows `pem` under `keyId` only.
bm::sigverifier::KeyProvider providerOf(const std::string& keyId, const std::string& pem);

}  // namespace bw::test::install
