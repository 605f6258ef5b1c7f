/*
 * Generates an RSA key when constructed, signs strings or whole files with it, and exports the
 * public half as PEM. A signature carries the key identifier before its colon, and the provider
 * answers to that same identifier, which is how a verifier gets from one to the other. OpenSSL
 * failures become std::runtime_error after the objects in use are freed.
 */
#include "TestSigningKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace bw::test::install {

struct TestSigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string signingKeyBase64(const std::vector<unsigned char>& bytes) {
    // Every 3 bytes, rounded up, become 4 characters, and EVP_EncodeBlock adds a NUL: a 512-byte
    // signature needs 171 * 4 + 1 = 685. The resize below drops the NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

TestSigningKey::TestSigningKey(std::string keyId) : keyId_(std::move(keyId)), key_(std::make_unique<Key>()) {
    key_->pkey = EVP_RSA_gen(4096);
    if (!key_->pkey) throw std::runtime_error("test key generation failed");
}

// Must be defined where Key is complete, because the unique_ptr deletes it here.
TestSigningKey::~TestSigningKey() = default;

std::string TestSigningKey::publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_PUBKEY(bio, key_->pkey)) {
        BIO_free(bio);
        throw std::runtime_error("test key export failed");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The PEM bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

std::string TestSigningKey::signatureOf(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::vector<unsigned char> sig;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSignUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestSignFinal(ctx, nullptr, &len) == 1;
    if (ok) {
        // The first Final call only gave an upper bound for the length; the second writes the
        // signature and sets the real one.
        sig.resize(len);
        ok = EVP_DigestSignFinal(ctx, sig.data(), &len) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("test signing failed");
    return keyId_ + ":" + signingKeyBase64(sig);
}

std::string TestSigningKey::signatureOfFile(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return signatureOf(std::string(std::istreambuf_iterator<char>(in), {}));
}

bm::sigverifier::KeyProvider TestSigningKey::provider() const { return providerOf(keyId_, publicPem()); }

// The lambda holds copies of both strings, so a provider can outlive its key object. Other
// identifiers get an empty string.
bm::sigverifier::KeyProvider providerOf(const std::string& keyId, const std::string& pem) {
    return [keyId, pem](const std::string& id) { return id == keyId ? pem : std::string(); };
}

}  // namespace bw::test::install
