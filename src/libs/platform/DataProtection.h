#pragma once
// Per-user data protection (CryptProtectData / CryptUnprotectData).
//
// Keeps: sealed bytes that only the same user, with the same entropy, turns back into the same
// bytes; results as bool with the code in getLastError(); ERROR_INVALID_DATA (13) for sealed bytes
// that do not open (another entropy, another key, damaged or truncated).
// Differs: AES-256-GCM with a random 12-byte nonce and the entropy as additional data, under a
// per-user random 32-byte key made once in `$XDG_DATA_HOME/brindle-manager/data-protection.key`
// (0600; when two processes make it at once, the loser uses the winner's). The folder must be the
// user's, 0700 and no link, the key file regular and the user's: else ERROR_ACCESS_DENIED (5) and
// nothing is read or written. Sealed form: "BMDP", version 1, nonce, cipher text, 16-byte tag.
// No description, prompt or flags: the protection is always per user. Unsealing never makes a key.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace bw::platform {

bool cryptProtectData(std::string_view data, std::string_view entropy, std::string* sealed);
bool cryptUnprotectData(std::string_view sealed, std::string_view entropy, std::string* data);

// Where the key lives (whether or not it exists yet).
std::filesystem::path dataProtectionKeyFile();

// Test hook for failures a root-run test cannot cause: sees "protect" or "unprotect" before any
// work and fails the call with the code it returns (0 lets it run). An empty function removes it.
void setDataProtectionFaultHook(std::function<DWORD(std::string_view operation)> hook);

}  // namespace bw::platform
