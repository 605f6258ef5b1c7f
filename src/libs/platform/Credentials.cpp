/*
 * Keeps each credential's blob in a file of its own and answers with a bool, leaving the failure
 * code to setLastError. Write, read and delete take the same path: check the arguments, ask the
 * fault hook, open the folder through openFolder, then work on the file by name relative to that
 * folder's descriptor. Holding the descriptor means the folder that was checked is the one used,
 * even if its path is changed meanwhile. Only a write asks for missing folders to be made. The
 * hook is the one piece of state shared in memory, guarded by hookLock.
 */
#include "platform/Credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/SecretFolder.h"
#include "platform/Win32Error.h"

namespace bw::platform {
namespace {

constexpr char kFolderName[] = "credentials";

std::mutex hookLock;
std::function<DWORD(std::string_view, const std::string&)> faultHook;

// Copies the hook under the lock and calls the copy after releasing it, so a hook that itself
// calls setCredentialFaultHook does not deadlock.
DWORD injectedFault(std::string_view operation, const std::string& target) {
    std::function<DWORD(std::string_view, const std::string&)> hook;
    {
        std::lock_guard lock(hookLock);
        hook = faultHook;
    }
    return hook ? hook(operation, target) : 0;
}

bool fail(DWORD code) {
    setLastError(code);
    return false;
}

// A digest gives a name of fixed length, 64 hex digits, so a target may be long or contain '/' and
// still name one file. Each byte takes two digits: 0x0a becomes "0a". The target cannot be
// recovered from the name.
std::string fileName(const std::string& target) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest);
    std::string name;
    for (unsigned char c : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        name += hex;
    }
    return name;
}

// The checked credentials folder; a missing one is "nothing stored" unless `create`.
secretfiles::Folder openFolder(bool create) {
    auto base = secretfiles::openBase(create);
    if (base.error) {
        if (base.error == ERROR_PATH_NOT_FOUND) base.error = ERROR_NOT_FOUND;
        return base;
    }
    auto folder = secretfiles::openSub(base.fd.get(), kFolderName, create);
    if (folder.error == ERROR_PATH_NOT_FOUND) folder.error = ERROR_NOT_FOUND;
    return folder;
}

}  // namespace

std::filesystem::path credentialFolder() {
    return knownFolderPath(KnownFolder::LocalAppData) / "brindle-manager" / kFolderName;
}

std::filesystem::path credentialFile(const std::string& targetName) {
    return credentialFolder() / fileName(targetName);
}

// A call that has already copied the previous hook still runs that one.
void setCredentialFaultHook(std::function<DWORD(std::string_view operation, const std::string& target)> hook) {
    std::lock_guard lock(hookLock);
    faultHook = std::move(hook);
}

bool credWrite(const Credential& credential, DWORD flags) {
    if (flags != 0 || credential.type != CRED_TYPE_GENERIC) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injectedFault("write", credential.targetName)) return fail(e);
    auto folder = openFolder(true);
    if (folder.error) return fail(folder.error);
    const std::string name = fileName(credential.targetName);
    // A link or a foreign file in its place is refused, not replaced.
    const DWORD existing = secretfiles::checkExisting(folder.fd.get(), name);
    if (existing != 0 && existing != ERROR_FILE_NOT_FOUND) return fail(existing);
    // What readFile would refuse is not written: it would replace a readable value with a lost one.
    if (credential.blob.size() > static_cast<std::size_t>(secretfiles::kMaxFileSize)) return fail(ERROR_FILE_TOO_LARGE);
    if (int err = bm::utils::replaceFileAt(folder.fd.get(), name, credential.blob, 0600))
        return fail(win32FromErrno(err));
    return true;
}

bool credRead(const std::string& targetName, DWORD type, DWORD flags, Credential* credential) {
    if (!credential || flags != 0 || type != CRED_TYPE_GENERIC) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injectedFault("read", targetName)) return fail(e);
    auto folder = openFolder(false);
    if (folder.error) return fail(folder.error);
    // Read into a local first, so a failure leaves the caller's credential as it was.
    std::string blob;
    if (DWORD e = secretfiles::readFile(folder.fd.get(), fileName(targetName), &blob))
        return fail(e == ERROR_FILE_NOT_FOUND ? ERROR_NOT_FOUND : e);
    // The file holds the blob alone. The other fields come from the arguments and constants, so
    // flags and persist given to credWrite do not come back.
    credential->flags = 0;
    credential->type = CRED_TYPE_GENERIC;
    credential->targetName = targetName;
    credential->blob = std::move(blob);
    credential->persist = CRED_PERSIST_LOCAL_MACHINE;
    return true;
}

bool credDelete(const std::string& targetName, DWORD type, DWORD flags) {
    if (flags != 0 || type != CRED_TYPE_GENERIC) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD e = injectedFault("delete", targetName)) return fail(e);
    auto folder = openFolder(false);
    if (folder.error) return fail(folder.error);
    const std::string name = fileName(targetName);
    if (DWORD e = secretfiles::checkExisting(folder.fd.get(), name))
        return fail(e == ERROR_FILE_NOT_FOUND ? ERROR_NOT_FOUND : e);
    // ENOENT here means the file went away after checkExisting saw it, which counts as nothing
    // stored.
    if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0)
        return fail(errno == ENOENT ? ERROR_NOT_FOUND : win32FromErrno(errno));
    secretfiles::syncFolder(folder.fd.get());
    return true;
}

}  // namespace bw::platform
