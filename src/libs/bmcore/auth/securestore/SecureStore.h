#pragma once
// A small secret text per key for the current user, across restarts: sealed with the per-user
// data protection and the process-wide entropy, kept in the credential store under the key.
//
//     SecureStore::store(rememberTokenKey, token);
//     std::optional<std::string> token = SecureStore::retrieve(rememberTokenKey);
//
// No operation throws for a failure of the system: each reports it in its result and one log
// record that names the key (never the value). The only exception is widen's, for a key that does
// not convert. No lock is taken; the caller serialises use.
#include <optional>
#include <string>

namespace bw::bm::SecureStore {

inline constexpr unsigned int CP_UTF8 = 65001;

// True when the value was written (a value under the same key is replaced).
bool store(const std::string& key, const std::string& value);
// The value, byte for byte; empty when none is stored or it cannot be unsealed (another entropy,
// another user's key, damage), which leaves it in place until replaced or erased.
std::optional<std::string> retrieve(const std::string& key);
// True when no value is stored afterwards, also when there was none.
bool erase(const std::string& key);

// The key as the credential store's target name: UTF-8 here, invalid sequences replaced by
// U+FFFD. Only CP_UTF8 converts; any other code page throws std::runtime_error
// "Widdening string conversion failed". Empty text gives empty text.
std::string widen(const std::string& text, unsigned int codePage);

// The entropy that every seal and unseal uses; empty until set, and while it is empty sealing and
// unsealing fail (code 13). Set once at start by the account access, from the configuration.
std::string entropy();
void setEntropy(const std::string& entropy);

}  // namespace bw::bm::SecureStore
