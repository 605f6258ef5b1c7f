#pragma once
// The credential store (CredWriteW / CredReadW / CredDeleteW) for generic credentials.
//
// Keeps: a credential per target name and type; a write replaces the credential of the same target
// and type; ERROR_NOT_FOUND (1168) when reading or deleting a target that holds nothing; results
// as bool with the code in getLastError().
// Differs: target names are UTF-8 (no wide strings here) and only CRED_TYPE_GENERIC is kept
// (another type gives ERROR_INVALID_PARAMETER). Each credential is one 0600 file holding the blob,
// named by the hex SHA-256 of the target, in `$XDG_DATA_HOME/brindle-manager/credentials` (0700).
// A write goes to a temporary file, is synced and renamed over the old one, so concurrent writers
// leave one whole value. The folders must be the user's, 0700 and no link, the files regular and
// the user's: else ERROR_ACCESS_DENIED (5) and nothing is read, written or deleted. Comments,
// aliases, user names and attributes are not kept; persistence is always per machine.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace bw::platform {

inline constexpr DWORD CRED_TYPE_GENERIC = 1;
inline constexpr DWORD CRED_PERSIST_LOCAL_MACHINE = 2;

struct Credential {
    DWORD flags = 0;
    DWORD type = CRED_TYPE_GENERIC;
    std::string targetName;  // UTF-8
    std::string blob;        // CredentialBlob, byte for byte
    DWORD persist = CRED_PERSIST_LOCAL_MACHINE;
};

bool credWrite(const Credential& credential, DWORD flags);
bool credRead(const std::string& targetName, DWORD type, DWORD flags, Credential* credential);
bool credDelete(const std::string& targetName, DWORD type, DWORD flags);

// The folder of the credential files and the file of a target (whether or not they exist).
std::filesystem::path credentialFolder();
std::filesystem::path credentialFile(const std::string& targetName);

// Test hook for failures a root-run test cannot cause: sees "write", "read" or "delete" with the
// target before any work and fails the call with the code it returns (0 lets it run). An empty
// function removes it.
void setCredentialFaultHook(std::function<DWORD(std::string_view operation, const std::string& target)> hook);

}  // namespace bw::platform
