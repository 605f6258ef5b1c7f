/*
 * Seals a value with the process-wide entropy and keeps the result in the credential store under a
 * target name derived from the key. Storing seals and then writes; retrieving reads and then
 * unseals, so both need the same entropy to be set beforehand. Failures of the platform calls
 * travel through the last-error code, which the public operations read for their log record. The
 * entropy is the state shared by these functions, and its mutex covers nothing else.
 */
#include "bmcore/auth/securestore/SecureStore.h"

#include <utf8.h>

#include <iterator>
#include <mutex>
#include <stdexcept>

#include "bmcore/logging/Log.h"
#include "platform/Credentials.h"
#include "platform/DataProtection.h"
#include "platform/Win32Error.h"

namespace bw::bm::SecureStore {
namespace {

namespace pf = bw::platform;

std::mutex entropyLock;
std::string entropyText;

// Sealing without the program's entropy would make values that no later start could open.
bool seal(const std::string& value, std::string* sealed) {
    const std::string e = entropy();
    if (e.empty()) {
        // Set by hand because no platform call has failed here; store() reads the last error for
        // its log record.
        pf::setLastError(pf::ERROR_INVALID_DATA);
        return false;
    }
    return pf::cryptProtectData(value, e, sealed);
}

bool unseal(const std::string& sealed, std::string* value) {
    const std::string e = entropy();
    if (e.empty()) {
        pf::setLastError(pf::ERROR_INVALID_DATA);
        return false;
    }
    return pf::cryptUnprotectData(sealed, e, value);
}

}  // namespace

std::string entropy() {
    // The text is returned as a copy made under the lock, so a seal in progress keeps its own
    // entropy if another thread sets a new one.
    std::lock_guard lock(entropyLock);
    return entropyText;
}

void setEntropy(const std::string& text) {
    std::lock_guard lock(entropyLock);
    entropyText = text;
}

std::string widen(const std::string& text, unsigned int codePage) {
    if (text.empty()) return {};
    if (codePage != CP_UTF8) throw std::runtime_error("Widdening string conversion failed");
    std::string out;
    // Only a first estimate: U+FFFD takes three bytes in UTF-8, so the three bytes 'a', 0xFF, 'b'
    // become five and the string grows.
    out.reserve(text.size());
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), 0xFFFDu);
    return out;
}

bool store(const std::string& key, const std::string& value) {
    std::string sealed;
    if (!seal(value, &sealed) || sealed.empty()) {
        // Covers a seal that reports success but yields nothing: with no last error set, the
        // record shows ERROR_INVALID_DATA instead of a meaningless 0.
        const auto code = sealed.empty() && pf::getLastError() == 0 ? pf::ERROR_INVALID_DATA : pf::getLastError();
        LOG(error) << "[auth] SecureStore: Could not securely encrypt the value for key: '" << key
                   << "'. Code: " << code;
        return false;
    }
    pf::Credential credential;
    credential.targetName = widen(key, CP_UTF8);
    credential.blob = std::move(sealed);
    if (!pf::credWrite(credential, 0)) {
        const auto code = pf::getLastError();
        LOG(error) << "[auth] SecureStore: Could not securely store the value for key: '" << key << "'. Code: " << code;
        return false;
    }
    LOG(info) << "[auth] SecureStore: Value stored: '" << key;
    return true;
}

std::optional<std::string> retrieve(const std::string& key) {
    const std::string target = widen(key, CP_UTF8);
    std::optional<std::string> result;
    pf::Credential credential;
    if (!pf::credRead(target, pf::CRED_TYPE_GENERIC, 0, &credential)) {
        const auto code = pf::getLastError();
        LOG(error) << "[auth] SecureStore: Could not securely retrieve the value for key: '" << key
                   << "'. Code: " << code;
    } else {
        std::string value;
        if (unseal(credential.blob, &value)) {
            // The result is filled only after a successful unseal, so whatever a failed one left
            // in the local value is dropped.
            result = std::move(value);
        } else {
            const auto code = pf::getLastError();
            LOG(error) << "[auth] SecureStore: Could not securely decrypt the value for key: '" << key
                       << "'. Code: " << code;
        }
    }
    if (result)
        LOG(info) << "[auth] SecureStore: Value retrieved: '" << key;
    else
        LOG(info) << "[auth] SecureStore: Value missing: '" << key;
    return result;
}

bool erase(const std::string& key) {
    const std::string target = widen(key, CP_UTF8);
    // The last error is consulted only when the delete failed. Not found counts as success, so
    // erasing the same key twice returns true both times.
    if (pf::credDelete(target, pf::CRED_TYPE_GENERIC, 0) || pf::getLastError() == pf::ERROR_NOT_FOUND) {
        LOG(info) << "[auth] SecureStore: Value deleted: '" << key;
        return true;
    }
    const auto code = pf::getLastError();
    LOG(error) << "[auth] SecureStore: Could not delete the value stored for key: '" << key << "'. Code: " << code;
    return false;
}

}  // namespace bw::bm::SecureStore
