/*
 * Seals bytes with AES-256-GCM under a key kept in a file, and opens them again when key and
 * entropy match. Sealing goes through makeOrLoadKey, which creates the key on first use; opening
 * goes through loadKey alone, since a new key could not open anything sealed earlier. Both build
 * their result in a local buffer and hand it to the caller only after the last cipher step
 * succeeds. The fault hook, guarded by protectionHookLock, is the only state shared in memory; the
 * key is read from its file on each call.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/KnownFolders.h"
#include "platform/SecretFolder.h"
#include "platform/Win32Error.h"

namespace bw::platform {
namespace {

constexpr char kKeyName[] = "data-protection.key";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kMagic[4] = {'B', 'M', 'D', 'P'};
constexpr unsigned char kVersion = 1;
// The magic and the version byte, 5 bytes, so the smallest sealed form, for empty data, is 5 + 12
// + 16 = 33 bytes.
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
// The cipher takes lengths as int.
constexpr std::size_t kMaxBytes = 1u << 30;

std::mutex protectionHookLock;
std::function<DWORD(std::string_view)> protectionFaultHook;

// The hook runs outside the lock, so it may replace or remove itself.
DWORD injectedProtectionFault(std::string_view operation) {
    std::function<DWORD(std::string_view)> hook;
    {
        std::lock_guard lock(protectionHookLock);
        hook = protectionFaultHook;
    }
    return hook ? hook(operation) : 0;
}

bool failProtection(DWORD code) {
    setLastError(code);
    return false;
}

// Wipes the key when it goes.
struct Key {
    unsigned char bytes[kKeySize] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Fills the key only from a file of exactly kKeySize bytes; any other length gives
// ERROR_INVALID_DATA, which makeOrLoadKey takes as the sign to replace the file. The string that
// held the content is wiped either way, as it is a second copy of the key.
DWORD loadKey(int folder, Key& key) {
    std::string content;
    if (DWORD e = secretfiles::readFile(folder, kKeyName, &content)) return e;
    DWORD result = 0;
    if (content.size() != kKeySize)
        result = ERROR_INVALID_DATA;
    else
        std::memcpy(key.bytes, content.data(), kKeySize);
    OPENSSL_cleanse(content.data(), content.size());
    return result;
}

// Makes the key once: a complete temporary file is linked to the key's name, which fails when
// another process got there first; then the winner's key is read. A damaged key (wrong size)
// opens nothing sealed under it, so it is replaced rather than failing every later seal.
DWORD makeOrLoadKey(int folder, Key& key) {
    DWORD e = loadKey(folder, key);
    // Success returns here too. Any other error, such as refused access, must not lead to a new
    // key, because the existing one may still be good.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_INVALID_DATA) return e;
    const bool replace = e == ERROR_INVALID_DATA;
    Key fresh;
    if (RAND_bytes(fresh.bytes, kKeySize) != 1) return ERROR_GEN_FAILURE;
    std::string temp;
    if (DWORD w = secretfiles::writeTemporary(
            folder, std::string_view(reinterpret_cast<const char*>(fresh.bytes), kKeySize), &temp))
        return w;
    // A rename overwrites the damaged file, while a link fails with EEXIST if the name is taken
    // and so cannot destroy another process's key.
    const int placed = replace ? ::renameat(folder, temp.c_str(), folder, kKeyName)
                               : ::linkat(folder, temp.c_str(), folder, kKeyName, 0);
    // Saved at once, since the unlinkat below may change errno.
    const int err = errno;
    // A successful rename has used up the temporary name. A link leaves the file under both names
    // and a failed call leaves the temporary one, so in those cases it is removed.
    if (!replace || placed != 0) ::unlinkat(folder, temp.c_str(), 0);
    if (placed != 0 && (replace || err != EEXIST)) return win32FromErrno(err);
    secretfiles::syncFolder(folder);
    // Reads the key back instead of returning `fresh`: after EEXIST the file holds the other
    // process's key, and data sealed under `fresh` could never be opened.
    return loadKey(folder, key);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::filesystem::path dataProtectionKeyFile() {
    return knownFolderPath(KnownFolder::LocalAppData) / "brindle-manager" / kKeyName;
}

void setDataProtectionFaultHook(std::function<DWORD(std::string_view operation)> hook) {
    std::lock_guard lock(protectionHookLock);
    protectionFaultHook = std::move(hook);
}

bool cryptProtectData(std::string_view data, std::string_view entropy, std::string* sealed) {
    if (!sealed) return failProtection(ERROR_INVALID_PARAMETER);
    if (DWORD e = injectedProtectionFault("protect")) return failProtection(e);
    if (data.size() > kMaxBytes || entropy.size() > kMaxBytes) return failProtection(ERROR_INVALID_PARAMETER);
    auto base = secretfiles::openBase(true);
    if (base.error) return failProtection(base.error);
    Key key;
    if (DWORD e = makeOrLoadKey(base.fd.get(), key)) return failProtection(e);

    // One buffer holds the whole sealed form. With 10 bytes of data it is 43 bytes long: header at
    // 0, nonce at 5, cipher text at 17, tag at 27.
    std::string out(kHeaderSize + kNonceSize + data.size() + kTagSize, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[sizeof kMagic] = static_cast<char>(kVersion);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kHeaderSize);
    auto* cipher = nonce + kNonceSize;
    // The nonce must be new for each seal: GCM loses both secrecy and tamper detection when one
    // repeats under the same key.
    if (RAND_bytes(nonce, kNonceSize) != 1) return failProtection(ERROR_GEN_FAILURE);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    int total = 0;
    // The order is fixed by GCM: the entropy goes in first, with a null output that marks it as
    // additional data, then the data, and the tag exists only after the final step. The nonce
    // length is not set because 12 bytes is the default for GCM. The cipher text is as long as the
    // data, so the tag goes at cipher + data.size().
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(entropy.data()),
                                      static_cast<int>(entropy.size())) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size())) == 1 &&
                    (total = n, EVP_EncryptFinal_ex(ctx.get(), cipher + total, &n) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + data.size()) == 1;
    if (!ok) return failProtection(ERROR_GEN_FAILURE);
    *sealed = std::move(out);
    return true;
}

bool cryptUnprotectData(std::string_view sealed, std::string_view entropy, std::string* data) {
    if (!data) return failProtection(ERROR_INVALID_PARAMETER);
    if (DWORD e = injectedProtectionFault("unprotect")) return failProtection(e);
    if (sealed.size() > kMaxBytes || entropy.size() > kMaxBytes) return failProtection(ERROR_INVALID_PARAMETER);
    // The size is tested first, which keeps the magic and version reads in bounds and the
    // subtraction for `length` below from wrapping.
    if (sealed.size() < kHeaderSize + kNonceSize + kTagSize || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0 ||
        static_cast<unsigned char>(sealed[sizeof kMagic]) != kVersion)
        return failProtection(ERROR_INVALID_DATA);
    auto base = secretfiles::openBase(false);
    // Without the folder or the key file nothing can be opened, so both cases are reported as data
    // that does not open.
    if (base.error) return failProtection(base.error == ERROR_PATH_NOT_FOUND ? ERROR_INVALID_DATA : base.error);
    Key key;
    if (DWORD e = loadKey(base.fd.get(), key))
        return failProtection(e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_DATA : e);

    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kHeaderSize);
    const auto* cipher = nonce + kNonceSize;
    // What remains is the cipher text: 43 sealed bytes give 43 - 5 - 12 - 16 = 10, the length of
    // the plain text.
    const std::size_t length = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
    std::string out(length, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(entropy.data()),
                          static_cast<int>(entropy.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &n, cipher, static_cast<int>(length)) != 1)
        return failProtection(ERROR_GEN_FAILURE);
    const int total = n;
    // The tag is only read, but the interface takes a non-const pointer.
    unsigned char tag[kTagSize];
    std::memcpy(tag, cipher + length, kTagSize);
    // The final step compares the tag, so the tag has to be set before it. A mismatch means
    // another key, other entropy or changed bytes, and GCM does not tell which.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + total, &n) != 1) {
        // Decryption has already written plain text that the tag did not confirm, so it is wiped
        // and never reaches the caller.
        OPENSSL_cleanse(out.data(), out.size());
        return failProtection(ERROR_INVALID_DATA);
    }
    *data = std::move(out);
    return true;
}

}  // namespace bw::platform
