/*
 * Writes and deletes one key of the machine hive, named by the deployment service's class
 * identifier, whose LocalService value holds the service name. Both entry points get the key's
 * path from the same helper, and both return an empty text on success or a message with the path
 * and the error code. Removal starts at the class key, climbs through its parents while they are
 * empty, and ends with the hive's file when the root holds nothing either.
 */
#include "BWDeployment_Win2/ServiceRegistration.h"

#include <filesystem>
#include <vector>

#include "BWDeployment_Win2/ServiceMain.h"
#include "deployment2/Interfaces.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "platform/com/Guid.h"

namespace bw::bm::deployment_service {

namespace {

namespace rgp = bw::platform;

// Deepest first: a parent can count as empty only once its child is gone. The first entry is also
// the one registrationKey() builds on, so a change of order breaks both uses.
constexpr const char* kRegistrationParents[] = {"Software\\Classes\\CLSID", "Software\\Classes", "Software"};

std::string registrationKey() {
    return std::string(kRegistrationParents[0]) + "\\" +
           rgp::com::toString(bw::bm::deployment2::CLSID_BWDeploymentService2);
}

// The number is printed even when no text is known for it: code 1234 without a text ends in ":
// error 1234".
std::string registrationFailure(const std::string& what, rgp::LONG code) {
    const auto text = rgp::errorText(static_cast<rgp::DWORD>(code));
    return what + ": error " + std::to_string(code) + (text ? " (" + std::string(*text) + ")" : "");
}

// True when the key exists and holds neither keys nor values.
bool registrationKeyEmpty(const char* path) {
    rgp::HKEY key = nullptr;
    if (rgp::regOpenKeyEx(rgp::HKEY_LOCAL_MACHINE, path, 0, rgp::KEY_READ, &key) != 0) return false;
    std::vector<std::string> keys, values;
    // A failed enumeration counts as not empty, so a key that cannot be listed is kept.
    const bool empty =
        rgp::regEnumKeys(key, &keys) == 0 && rgp::regEnumValues(key, &values) == 0 && keys.empty() && values.empty();
    rgp::regCloseKey(key);
    return empty;
}

}  // namespace

std::string registerServiceClass() {
    rgp::HKEY key = nullptr;
    const std::string path = registrationKey();
    if (const auto r = rgp::regCreateKeyEx(rgp::HKEY_LOCAL_MACHINE, path.c_str(), rgp::KEY_ALL_ACCESS, &key))
        return registrationFailure("HKLM\\" + path + " cannot be made", r);
    // The result is held back so that the key is closed before either return.
    const auto r = rgp::regSetValue(key, "LocalService", rgp::RegValue::sz(kServiceName));
    rgp::regCloseKey(key);
    return r == 0 ? std::string() : registrationFailure("HKLM\\" + path + "\\LocalService cannot be written", r);
}

std::string unregisterServiceClass() {
    const std::string path = registrationKey();
    const auto r = rgp::regDeleteTree(rgp::HKEY_LOCAL_MACHINE, path.c_str());
    if (r != 0 && r != static_cast<rgp::LONG>(rgp::ERROR_FILE_NOT_FOUND))
        return registrationFailure("HKLM\\" + path + " cannot be removed", r);
    for (const char* parent : kRegistrationParents) {
        // The climb ends at the first parent that is missing or still holds something.
        if (!registrationKeyEmpty(parent)) break;
        rgp::regDeleteTree(rgp::HKEY_LOCAL_MACHINE, parent);
    }
    // A hive with nothing left in it is an empty file: it goes with its lock and empty folders.
    std::vector<std::string> rootKeys, rootValues;
    rgp::HKEY root = nullptr;
    if (rgp::regOpenKeyEx(rgp::HKEY_LOCAL_MACHINE, "", 0, rgp::KEY_READ, &root) != 0) return {};
    const bool empty = rgp::regEnumKeys(root, &rootKeys) == 0 && rgp::regEnumValues(root, &rootValues) == 0 &&
                       rootKeys.empty() && rootValues.empty();
    rgp::regCloseKey(root);
    if (!empty) return {};
    const std::filesystem::path file = rgp::registryFile(rgp::HKEY_LOCAL_MACHINE);
    std::error_code ec;
    // The error_code overloads do not throw on a file system error. What fails here does not
    // change the answer, as the registration itself is already gone.
    std::filesystem::remove(file, ec);
    std::filesystem::remove(file.string() + ".lock", ec);
    // Only folders left empty: remove() of a folder with anything in it fails and keeps it.
    std::filesystem::remove(file.parent_path(), ec);
    if (!ec) std::filesystem::remove(file.parent_path().parent_path(), ec);
    return {};
}

}  // namespace bw::bm::deployment_service
