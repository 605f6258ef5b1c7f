#pragma once
// An RSA-4096 signing key made for the test process (the size the built-in keys have); the
// private key never leaves the process except where a test writes it into its sandbox.
#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bw::test {

class TestKey {
public:
    TestKey();
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    EVP_PKEY* get() const noexcept { return key_.get(); }
    // PKCS#1 ("BEGIN RSA PUBLIC KEY") or SubjectPublicKeyInfo.
    std::string publicPem(bool pkcs1) const;
    std::string privatePem() const;
    // RSA PKCS #1 v1.5 over SHA-512 of `data`.
    std::vector<unsigned char> sign(const std::string& data) const;
    // "<keyId>:<Base64 of sign(data)>", the text of a signature file.
    std::string signatureText(const std::string& data, const std::string& keyId = "BW201902") const;
    // A key table that knows this key under `keyId` only.
    std::function<std::string(const std::string&)> keyProvider(const std::string& keyId = "BW201902") const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// One key per test process, made on first use.
const TestKey& testKey();

// RFC 4648 with padding.
std::string base64Encode(const std::vector<unsigned char>& bytes);

}  // namespace bw::test
