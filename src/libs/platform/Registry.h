#pragma once
// The registry: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE with their 32- and 64-bit views, and
// HKEY_CLASSES_ROOT as the merged view of both.
//
// Keeps: keys and values with the Win32 result codes (ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_UNSUPPORTED_TYPE for a value outside RegGetValue's type restriction,
// ERROR_ACCESS_DENIED for a key opened without the right access, ERROR_KEY_DELETED for a key that
// was deleted while open, ERROR_INVALID_HANDLE), case-insensitive key and value names that keep
// the case they were created with, REG_SZ, REG_EXPAND_SZ (expanded by RegGetValue unless
// RRF_NOEXPAND), REG_MULTI_SZ, REG_DWORD, REG_QWORD and REG_BINARY.
// Differs: each hive and view is one JSON document, per user under
// `$XDG_CONFIG_HOME/brindle-manager/registry`, machine-wide under
// `<system root>/var/lib/brindle-manager/registry`, named "HKCU-64.json", "HKLM-32.json", ...
// (the 64-bit view is the default). A change reads the document, changes it and replaces it
// atomically (temporary file, fsync, rename) while holding "<document>.lock", so concurrent
// writers in several processes lose nothing and a writer that dies leaves the previous document.
// Text is UTF-8. A document that is not valid JSON gives ERROR_BADDB and is never overwritten.
// HKEY_CLASSES_ROOT is a read view over HKCU\Software\Classes and HKLM\Software\Classes of the
// asked view: a key exists when it exists in either, a value of the user's key wins over the
// machine's, enumeration lists the names of both once. Writes through it give ERROR_ACCESS_DENIED.
//
// Document format (tests may write it directly):
//   {"keys": {"Software": {"keys": {...}, "values": {"Name": {"type": "REG_SZ", "data": "text"}}}}}
//   data: REG_SZ / REG_EXPAND_SZ a string, REG_MULTI_SZ an array of strings, REG_DWORD / REG_QWORD a
//   number, REG_BINARY a string of hexadecimal digits. The default value's name is "".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

namespace bw::platform {

struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t(0x80000002));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_WRITE = 0x20006;
inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// One value. Only the member of its type is meaningful.
struct RegValue {
    DWORD type = REG_NONE;
    std::string text;                  // REG_SZ, REG_EXPAND_SZ (may hold NUL characters)
    std::vector<std::string> strings;  // REG_MULTI_SZ
    std::uint64_t number = 0;          // REG_DWORD, REG_QWORD
    std::vector<std::uint8_t> bytes;   // REG_BINARY, REG_NONE

    static RegValue sz(std::string s, DWORD type = REG_SZ);
    static RegValue dword(DWORD v);
    static RegValue qword(std::uint64_t v);
    static RegValue multi(std::vector<std::string> v);
    static RegValue binary(std::vector<std::uint8_t> v);
};

// Sub-key paths use '\' (a '/' is accepted too). An empty or null sub-key means the key itself.
LONG regOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD access, HKEY* result);
LONG regCreateKeyEx(HKEY key, const char* subKey, DWORD access, HKEY* result, DWORD* disposition = nullptr);
LONG regCloseKey(HKEY key);
// Reads `valueName` (null or "" is the default value) of `subKey`, restricted to the RRF_RT_*
// types in `flags`. A REG_EXPAND_SZ comes back expanded with type REG_SZ unless RRF_NOEXPAND.
LONG regGetValue(HKEY key, const char* subKey, const char* valueName, DWORD flags, RegValue* value);
LONG regSetValue(HKEY key, const char* valueName, const RegValue& value);
LONG regDeleteValue(HKEY key, const char* valueName);
// Deletes `subKey` with everything below it (`subKey` must be given).
LONG regDeleteTree(HKEY key, const char* subKey);
LONG regEnumKeys(HKEY key, std::vector<std::string>* names);
LONG regEnumValues(HKEY key, std::vector<std::string>* names);

// The document of a hive and view ("HKCU"/"HKLM", 32 or 64).
std::filesystem::path registryFile(HKEY root, int view = 64);

// Test hooks. The fault hook sees every operation ("open", "read", "write") with the hive file
// and key path and may fail it with a Win32 code. The write hook is called at "before-rename" with
// the temporary file written and not yet renamed. Empty functions remove them.
struct RegistryOperation {
    std::string_view kind;
    std::filesystem::path file;
    std::string keyPath;
};
void setRegistryFaultHook(std::function<LONG(const RegistryOperation&)> hook);
void setRegistryWriteHook(std::function<void(std::string_view stage)> hook);

}  // namespace bw::platform
