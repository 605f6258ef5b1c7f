/*
 * Checks data against a signature text of the form "key id:base64", using RSA with SHA-512 through
 * OpenSSL. The text is parsed and the key found before any data is hashed; the data then goes in
 * pieces through one DigestVerification, which gives the verdict at the end. The inner functions
 * report trouble by exceptions, and the noexcept entry points pass through runCheck, which turns
 * each outcome into one of three result codes. The entry points differ in where the data comes
 * from: a path, a file descriptor, a descriptor with a fixed length, or memory.
 */
#include "install/sigverifier/SigVerifier.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <new>
#include <stdexcept>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "common/StillWorking.h"

namespace bw::bm {
namespace sigverifier {

namespace {

// The length of a signature made with a 4096-bit RSA key, 4096 / 8; parseText refuses any other.
constexpr std::size_t kSignatureBytes = 512;
// Large reads keep the digest at the speed of the hash itself.
constexpr std::size_t kChunk = 64 * 1024;

// Empties this thread's OpenSSL error queue first, so that old entries are not taken for the
// failure of a later call.
[[noreturn]] void fail(const char* text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* c) const noexcept { OSSL_DECODER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// One verification: SHA-512 digest fed in pieces, then checked against the signature.
class DigestVerification {
public:
    // After construction the object is ready for update calls, followed by one finish.
    explicit DigestVerification(const std::string& pem) {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        key_ = loadPublicKey(pem);
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_) throw std::bad_alloc();
        // No padding is chosen, so OpenSSL's default for RSA applies, PKCS #1 v1.5; signatures
        // have to be made the same way.
        if (EVP_DigestVerifyInit(ctx_.get(), nullptr, EVP_sha512(), nullptr, key_.get()) <= 0)
            fail("Digest initialisation failed");
    }
    void update(const void* data, std::size_t size) {
        // An empty piece is skipped, so a null pointer with size 0 never reaches OpenSSL.
        if (size > 0 && EVP_DigestVerifyUpdate(ctx_.get(), data, size) <= 0) fail("Digest update failed");
    }
    bool finish(const std::vector<unsigned char>& signature) {
        const int r = EVP_DigestVerifyFinal(ctx_.get(), signature.data(), signature.size());
        ERR_clear_error();  // a mismatch leaves entries on this thread's error queue
        // Only 1 means a match. 0 is a plain mismatch, while other values are errors and throw,
        // which callers see as "unusable" and not as "mismatch".
        if (r == 1) return true;
        if (r == 0) return false;
        throw std::runtime_error("An error occurred while verifying the signature.");
    }

private:
    PublicKey key_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

struct ParsedSignature {
    std::vector<unsigned char> signature;
    std::string pem;
};

// The first ':' splits the text; what precedes it goes to the provider unchanged as the key id.
ParsedSignature parseText(const std::string& text, const KeyProvider& keys) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon + 1 == text.size()) throw std::runtime_error("Invalid signature format");
    ParsedSignature parsed;
    parsed.signature = base64Decode(text.substr(colon + 1));
    // base64Decode never fails, so this is what catches truncated or damaged text.
    if (parsed.signature.size() != kSignatureBytes) throw std::runtime_error("Invalid signature format");
    // A missing provider ends like an unknown key, in the error below.
    parsed.pem = keys ? keys(text.substr(0, colon)) : std::string();
    if (parsed.pem.empty()) throw std::runtime_error("Unknown signature");
    return parsed;
}

}  // namespace

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

// Skips every character outside the alphabet, including line breaks and the '=' padding, instead
// of refusing it.
std::vector<unsigned char> base64Decode(const std::string& text) {
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    std::vector<unsigned char> out;
    // Four characters carry three bytes, so this is enough to avoid growing the buffer, apart from
    // rounding.
    out.reserve(text.size() * 3 / 4);
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. For "TW", 19 and
        // 22 give 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, 'M', and 4 bits
        // remain. Older bits shifted out at the top were already delivered.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>((bits >> count) & 0xFFu));
        }
    }
    // Fewer than 8 leftover bits are dropped: "TQ==" gives the single byte 'M'.
    return out;
}

PublicKey loadPublicKey(const std::string& pem) {
    // The BIO reads straight from the memory of `pem` without a copy, so the string must stay
    // unchanged until decoding is done.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    EVP_PKEY* raw = nullptr;
    // Accepts just a PEM-encoded RSA public key; the decoder stores what it finds in `raw`.
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder) fail("Decoder context initialisation failed");
    const int ok = OSSL_DECODER_from_bio(decoder.get(), bio.get());
    // Takes ownership before the result is tested, so a key is freed even when decoding reports
    // failure.
    PublicKey key(raw);
    if (!ok || !key) fail("Malformed public key data");
    return key;
}

// Hashes from the stream's current position to its end.
bool verifyFile(std::istream& stream, const std::vector<unsigned char>& signature, const std::string& pem) {
    DigestVerification verification(pem);
    std::vector<char> buffer(kChunk);
    while (stream) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes count:
        // 100,000 bytes arrive as 65,536 and 34,464, and then the loop ends.
        const auto got = stream.gcount();
        if (got <= 0) break;
        verification.update(buffer.data(), static_cast<std::size_t>(got));
        bw::bm::utils::stillWorking("hash");
    }
    // A read error is not the end of the data: never judge a partial file.
    if (stream.bad()) throw std::runtime_error("Can't read the file being verified");
    return verification.finish(signature);
}

bool verifyBuffer(const void* data, std::size_t size, const std::vector<unsigned char>& signature,
                  const std::string& pem) {
    DigestVerification verification(pem);
    verification.update(data, size);
    return verification.finish(signature);
}

bool parseSignature(std::istream& stream, const std::string& text, const KeyProvider& keys) {
    const auto parsed = parseText(text, keys);
    return verifyFile(stream, parsed.signature, parsed.pem);
}

}  // namespace sigverifier

namespace {

// Runs a check and turns its outcome into a result; logging failures cannot escape.
template <typename Check>
int runCheck(const std::string& name, Check check) noexcept {
    // A mismatch is returned only when the check ran to its end. Every exception, running out of
    // memory included, falls through to kSignatureUnusable.
    try {
        if (check()) return kSignatureValid;
        LOG_NOTHROW(warning, "[sigverifier] Package verification failed: " << name);
        return kSignatureMismatch;
    } catch (const std::exception& e) {
        LOG_NOTHROW(error, "[sigverifier] " << e.what());
    } catch (...) {
        LOG_NOTHROW(error, "[sigverifier] Unknown error while verifying package integrity");
    }
    return kSignatureUnusable;
}

}  // namespace

int verifySignature(const std::filesystem::path& file, const std::string& signatureText) noexcept {
    return verifySignature(file, signatureText, &sigverifier::publicKeyFor);
}

int verifySignature(const std::filesystem::path& file, const std::string& signatureText,
                    const sigverifier::KeyProvider& keys) noexcept {
    std::string name;
    // The conversion to a string may throw, which must not leave a noexcept function. The name
    // serves only the log, so the check goes on with an empty one.
    try {
        name = file.string();
    } catch (...) {}
    return runCheck(name, [&] {
        std::ifstream in(file, std::ios::binary);
        if (!in.good()) throw std::runtime_error("Can't read the file being verified");
        return sigverifier::parseSignature(in, signatureText, keys);
    });
}

int verifySignatureFd(int fd, const std::string& signatureText, const std::string& name) noexcept {
    return verifySignatureFd(fd, signatureText, name, &sigverifier::publicKeyFor);
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor changes,
// and the descriptor stays open.
int verifySignatureFd(int fd, const std::string& signatureText, const std::string& name,
                      const sigverifier::KeyProvider& keys) noexcept {
    return runCheck(name, [&] {
        const auto parsed = sigverifier::parseText(signatureText, keys);
        sigverifier::DigestVerification verification(parsed.pem);
        std::vector<unsigned char> buffer(sigverifier::kChunk);
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
            // Interrupted by a signal before any data came; the same offset is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("Can't read the file being verified");
            if (n == 0) break;
            verification.update(buffer.data(), static_cast<std::size_t>(n));
            utils::stillWorking("hash");
            // Advances by what was really read, as pread may return less than asked.
            offset += n;
        }
        return verification.finish(parsed.signature);
    });
}

// Covers exactly the first `length` bytes; anything after them is not read and has no effect on
// the result.
int verifySignatureFd(int fd, std::uint64_t length, const std::string& signatureText, const std::string& name,
                      const sigverifier::KeyProvider& keys) noexcept {
    return runCheck(name, [&] {
        const auto parsed = sigverifier::parseText(signatureText, keys);
        sigverifier::DigestVerification verification(parsed.pem);
        std::vector<unsigned char> buffer(sigverifier::kChunk);
        std::uint64_t offset = 0;
        while (offset < length) {
            // The last piece is cut to fit: a length of 70,000 is read as 65,536 and then 4,464.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("Can't read the file being verified");
            // An early end gives "unusable" instead of a verdict on partial data, and keeps the
            // loop from spinning at the same offset.
            if (n == 0) throw std::runtime_error("The file being verified ended before its size");
            verification.update(buffer.data(), static_cast<std::size_t>(n));
            utils::stillWorking("hash");
            offset += static_cast<std::uint64_t>(n);
        }
        return verification.finish(parsed.signature);
    });
}

int verifySignature(const void* data, std::size_t size, const std::string& signatureText,
                    const std::string& name) noexcept {
    return verifySignature(data, size, signatureText, name, &sigverifier::publicKeyFor);
}

// With size 0 the signature is checked against empty data and `data` is not read, so it may then
// be null.
int verifySignature(const void* data, std::size_t size, const std::string& signatureText, const std::string& name,
                    const sigverifier::KeyProvider& keys) noexcept {
    return runCheck(name, [&] {
        const auto parsed = sigverifier::parseText(signatureText, keys);
        return sigverifier::verifyBuffer(data, size, parsed.signature, parsed.pem);
    });
}

}  // namespace bw::bm
