/*
 * Makes an RSA key pair in memory with OpenSSL and hands it out in the forms a test needs: PEM
 * text, raw signatures, signature lines and a lookup function for the public part. The PEM writers
 * go through a memory BIO, and signature lines are built from the signing and Base64 steps.
 * OpenSSL failures that are checked become std::runtime_error.
 */
#include "support/TestKey.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace bw::test {

namespace {

struct TestKeyBioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The bytes belong to the BIO, so they are copied into the string while the caller still holds it.
std::string testKeyBioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

void TestKey::Free::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

TestKey::TestKey() : key_(EVP_RSA_gen(4096)) {
    if (!key_) throw std::runtime_error("Cannot make the test key");
}

TestKey::~TestKey() = default;

std::string TestKey::publicPem(bool pkcs1) const {
    std::unique_ptr<BIO, TestKeyBioFree> bio(BIO_new(BIO_s_mem()));
    bool ok = false;
    if (pkcs1) {
        OSSL_ENCODER_CTX* enc =
            OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
        // A null context makes this false without calling the encoder; the free below accepts null
        // too.
        ok = enc && OSSL_ENCODER_to_bio(enc, bio.get());
        OSSL_ENCODER_CTX_free(enc);
    } else {
        ok = PEM_write_bio_PUBKEY(bio.get(), key_.get()) == 1;
    }
    if (!ok) throw std::runtime_error("Cannot write the test key's public part");
    return testKeyBioText(bio.get());
}

std::string TestKey::privatePem() const {
    std::unique_ptr<BIO, TestKeyBioFree> bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("Cannot write the test key");
    return testKeyBioText(bio.get());
}

std::vector<unsigned char> TestKey::sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    // Final with a null buffer only reports the largest size the signature can have; the second
    // call writes it and sets the real length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key_.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        throw std::runtime_error("Cannot sign with the test key");
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1)
        throw std::runtime_error("Cannot sign with the test key");
    sig.resize(len);
    return sig;
}

std::string TestKey::signatureText(const std::string& data, const std::string& keyId) const {
    return keyId + ":" + base64Encode(sign(data));
}

// The PEM is made here, once, and captured by value, so the function may outlive this key. Other
// ids get an empty string.
std::function<std::string(const std::string&)> TestKey::keyProvider(const std::string& keyId) const {
    return [keyId, pem = publicPem(true)](const std::string& id) { return id == keyId ? pem : std::string(); };
}

const TestKey& testKey() {
    static const TestKey key;
    return key;
}

std::string base64Encode(const std::vector<unsigned char>& bytes) {
    // Every 3 bytes begun take 4 characters, and EVP_EncodeBlock adds a NUL: 512 bytes need 4 *
    // 171 + 1 = 685. It returns 684, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace bw::test
