/*
 * Emulates the Windows registry calls on JSON documents, with one file per hive and 32/64-bit
 * view. A handle holds a hive, view, path and access rights but no loaded data, so each call that
 * touches keys or values resolves the handle, loads the document afresh and walks it by name.
 * Reads take no file lock. Writes go through one read-modify-write routine that holds a lock file
 * and then replaces the document. HKEY_CLASSES_ROOT has no document of its own: its calls are
 * diverted to helpers that merge the user's and the machine's Software\Classes, and writes to it
 * are refused.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "common/FileIo.h"
#include "common/UniqueFd.h"
#include "platform/Environment.h"
#include "platform/FileRead.h"
#include "platform/KnownFolders.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Fd = bw::bm::utils::UniqueFd;

namespace bw::platform {

// What a non-root HKEY points to. It names the key by path, so a key deleted meanwhile shows up as
// ERROR_KEY_DELETED on the next use, and one created again under the same path is reachable
// through the old handle.
struct RegistryKeyObject {
    int hive;  // 1 HKCU, 2 HKLM, 3 HKCR (the merged view of both)
    int view;  // 32 or 64
    std::vector<std::string> path;
    DWORD access;
};

namespace {

std::mutex g_lock;  // guards the members below
// The live handles. newKey allocates and inserts them, regCloseKey erases and deletes them, and
// membership here is the test for a valid handle.
std::set<RegistryKeyObject*> g_keys;
std::function<LONG(const RegistryOperation&)> g_fault;
std::function<void(std::string_view)> g_writeHook;

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which the bytes of non-ASCII names can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits at either slash and drops empty parts, so "\\A\\\\B/" gives {A, B}. Null or an empty
// string gives no parts, which callers take as the key of the handle itself.
std::vector<std::string> splitPath(const char* subKey) {
    std::vector<std::string> parts;
    if (!subKey) return parts;
    std::string cur;
    for (const char* p = subKey; *p; ++p) {
        if (*p == '\\' || *p == '/') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '\\';
        out += p;
    }
    return out;
}

struct Target {
    int hive = 0;
    int view = 64;
    std::vector<std::string> path;
    DWORD access = KEY_ALL_ACCESS;
};

// The key a handle stands for; false for an unknown handle.
bool resolve(HKEY key, DWORD accessForRoot, Target& t) {
    // Predefined roots are not in g_keys and are recognised by value. Their path stays empty,
    // which later tells a root from a key that was deleted. Only here does KEY_WOW64_32KEY choose
    // the view; an opened key keeps the view of the handle it came from.
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
        t.hive = key == HKEY_CURRENT_USER ? 1 : key == HKEY_LOCAL_MACHINE ? 2 : 3;
        t.view = (accessForRoot & KEY_WOW64_32KEY) ? 32 : 64;
        t.access = KEY_ALL_ACCESS;
        return true;
    }
    // The pointer is looked up before it is dereferenced, so an unknown handle is refused without
    // reading through it. The fields are copied under the lock because regCloseKey may delete the
    // object as soon as the lock is free.
    std::lock_guard g(g_lock);
    if (!g_keys.count(key)) return false;
    t.hive = key->hive;
    t.view = key->view;
    t.path = key->path;
    t.access = key->access;
    return true;
}

// Hive 1 at view 64 gives HKCU-64.json in the roaming folder. Every other hive number lands in the
// machine file, so hive 3 has to be diverted before this is called.
fs::path fileOf(int hive, int view) {
    fs::path dir = hive == 1 ? knownFolderPath(KnownFolder::RoamingAppData) / "brindle-manager/registry"
                             : knownFolderPath(KnownFolder::ProgramData) / "brindle-manager/registry";
    return dir / ((hive == 1 ? std::string("HKCU-") : std::string("HKLM-")) + std::to_string(view) + ".json");
}

// Asks the fault hook whether an operation should fail; a nonzero result becomes the result of the
// registry call. The hook is copied out and run without g_lock, since the mutex is not recursive
// and a hook that sets hooks or uses handles would deadlock.
LONG fault(std::string_view kind, const fs::path& file, const std::vector<std::string>& path) {
    std::function<LONG(const RegistryOperation&)> hook;
    {
        std::lock_guard g(g_lock);
        hook = g_fault;
    }
    if (!hook) return ERROR_SUCCESS;
    return hook(RegistryOperation{kind, file, joinPath(path)});
}

// Loads a document: an absent file is an empty registry.
LONG load(const fs::path& file, json& doc) {
    std::string text;
    if (int err = readWholeFile(file, text)) {
        if (err == ENOENT) {
            doc = json::object();
            return ERROR_SUCCESS;
        }
        return win32FromErrno(err);
    }
    // Damaged text is reported, not treated as empty. modify writes only after a successful load,
    // so a broken document is never overwritten by a fresh one.
    try {
        doc = json::parse(text);
    } catch (const json::exception&) {
        return ERROR_BADDB;
    }
    if (!doc.is_object()) return ERROR_BADDB;
    return ERROR_SUCCESS;
}

// The key node at `path`, or null. Names compare without regard to ASCII case.
json* findKey(json& root, const std::vector<std::string>& path) {
    json* node = &root;
    for (const auto& part : path) {
        // Subkeys nest under "keys" and values under "values" in every node, so a subkey and a
        // value may share a name. An empty path skips the loop and yields the root.
        auto keys = node->find("keys");
        if (keys == node->end() || !keys->is_object()) return nullptr;
        json* next = nullptr;
        const std::string want = lower(part);
        for (auto it = keys->begin(); it != keys->end(); ++it) {
            if (lower(it.key()) == want && it.value().is_object()) {
                next = &it.value();
                break;
            }
        }
        if (!next) return nullptr;
        node = next;
    }
    return node;
}

// Walks like findKey but adds what is missing, keeping the stored spelling of parts that exist.
// `created` is true when at least one part was added: with A present, creating A\B\C adds B and C
// and sets it.
json* findOrCreateKey(json& root, const std::vector<std::string>& path, bool& created) {
    json* node = &root;
    created = false;
    for (const auto& part : path) {
        // operator[] adds a null member when "keys" is absent, and the next line turns that into
        // an object.
        json& keys = (*node)["keys"];
        if (!keys.is_object()) keys = json::object();
        json* next = nullptr;
        const std::string want = lower(part);
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (lower(it.key()) == want && it.value().is_object()) {
                next = &it.value();
                break;
            }
        }
        if (!next) {
            next = &keys[part];
            *next = json::object();
            created = true;
        }
        node = next;
    }
    return node;
}

// The member of `object` named `name` without regard to case, or end().
json::iterator findMember(json& object, std::string_view name) {
    // With two names that differ only in case, the first in the object's order wins. findKey scans
    // the same way, but passes over members that are not objects.
    const std::string want = lower(name);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lower(it.key()) == want) return it;
    }
    return object.end();
}

const char* typeName(DWORD t) {
    switch (t) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return "REG_NONE";
    }
}

// The type decides which field of the value is stored; the others are ignored. Types outside the
// named cases are written as REG_NONE with their bytes.
json encode(const RegValue& v) {
    json j;
    j["type"] = typeName(v.type);
    static const char* hex = "0123456789abcdef";
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: j["data"] = v.text; break;
        case REG_MULTI_SZ: j["data"] = v.strings; break;
        case REG_DWORD: j["data"] = static_cast<DWORD>(v.number); break;
        case REG_QWORD: j["data"] = v.number; break;
        default: {
            std::string h;
            // Two hex digits per byte, high half first: 0x3f gives 3 and 15, stored as "3f".
            for (auto b : v.bytes) {
                h += hex[b >> 4];
                h += hex[b & 15];
            }
            j["data"] = h;
        }
    }
    return j;
}

// The reverse of encode, strict because the file may have been edited by hand. On false `v` may be
// half filled, so callers must not use it.
bool decode(const json& j, RegValue& v) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return false;
    const std::string t = j["type"];
    // Missing data becomes null, which only REG_BINARY and REG_NONE accept, as an empty byte list.
    const json& d = j.contains("data") ? j["data"] : json();
    if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
        if (!d.is_string()) return false;
        v.type = t == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        v.text = d.get<std::string>();
    } else if (t == "REG_MULTI_SZ") {
        if (!d.is_array()) return false;
        v.type = REG_MULTI_SZ;
        for (const auto& s : d) {
            if (!s.is_string()) return false;
            v.strings.push_back(s.get<std::string>());
        }
    } else if (t == "REG_DWORD" || t == "REG_QWORD") {
        // Takes a non-negative integer in either of the library's integer forms; negative numbers
        // and fractions are refused. A REG_DWORD must also fit 32 bits, so 4294967296 fails below
        // while REG_QWORD accepts it.
        if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<std::int64_t>() >= 0)) return false;
        v.type = t == "REG_DWORD" ? REG_DWORD : REG_QWORD;
        v.number = d.get<std::uint64_t>();
        if (v.type == REG_DWORD && v.number > 0xffffffffull) return false;
    } else if (t == "REG_BINARY" || t == "REG_NONE") {
        if (!d.is_null() && !d.is_string()) return false;
        v.type = t == "REG_BINARY" ? REG_BINARY : REG_NONE;
        std::string h = d.is_string() ? d.get<std::string>() : "";
        // Digits are read in pairs, so an odd count has no meaning, and this check also keeps h[i
        // + 1] in range. "3F" gives 3 * 16 + 15 = 63; both letter cases are accepted.
        if (h.size() % 2) return false;
        for (std::size_t i = 0; i < h.size(); i += 2) {
            auto nib = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            int hi = nib(h[i]), lo = nib(h[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
    } else {
        return false;
    }
    return true;
}

// Replaces the whole document through a temporary file in the same folder. The folder must already
// exist, and the caller must hold the lock file, because modify removes leftover temporaries on
// the assumption that no other writer is active.
LONG writeDocument(const fs::path& file, const json& doc, mode_t mode) {
    std::string text = doc.dump(2);
    text += '\n';
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard g(g_lock);
        hook = g_writeHook;
    }
    Fd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return win32FromErrno(errno);
    bm::utils::ReplaceOptions options;
    options.mode = mode;
    if (hook) options.beforeRename = [&hook] { hook("before-rename"); };
    if (int err = bm::utils::replaceFileAt(folder.get(), file.filename().string(), text, options))
        return win32FromErrno(err);
    return ERROR_SUCCESS;
}

// Read-modify-write of one document under its lock file.
LONG modify(const Target& t, const std::function<LONG(json&)>& change) {
    const fs::path file = fileOf(t.hive, t.view);
    // The fault hook comes first, so an injected failure leaves no folder, lock file or document
    // behind.
    if (LONG f = fault("write", file, t.path)) return f;
    // The user's hive is private to its owner, while the machine's can be read by other users.
    const mode_t mode = t.hive == 1 ? 0600 : 0644;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return win32FromErrno(ec.value());
    if (t.hive == 1) ::chmod(file.parent_path().c_str(), 0700);
    // The lock is a file of its own because the document is replaced by a rename: a lock on the
    // document would stay with the old inode, and the next writer would lock the new one at the
    // same time.
    const fs::path lockPath = file.string() + ".lock";
    Fd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!lockFd) return win32FromErrno(errno);
    // A signal can interrupt the wait for another writer, so EINTR means try again. Any other
    // error ends the call before anything is read.
    while (::flock(lockFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return win32FromErrno(errno);
    }
    // Temporary files here belong to writers that died before their rename: the lock is ours.
    const std::string tmpPrefix = bm::utils::replaceTemporaryPrefix(file.filename().string());
    const std::string olderTmpPrefix = file.filename().string() + ".tmp-";
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(tmpPrefix, 0) == 0 || name.rfind(olderTmpPrefix, 0) == 0) fs::remove(e.path(), ec);
    }
    // The document is loaded only once the lock is held, otherwise a change made by another
    // process in between would be lost. If the load or `change` fails, nothing is written and the
    // stored file stays as it was.
    json doc;
    LONG r = load(file, doc);
    if (r == ERROR_SUCCESS) r = change(doc);
    if (r == ERROR_SUCCESS) r = writeDocument(file, doc, mode);
    lockFd.reset();  // releases the lock
    return r;
}

LONG readDoc(const Target& t, json& doc) {
    const fs::path file = fileOf(t.hive, t.view);
    if (LONG f = fault("read", file, t.path)) return f;
    return load(file, doc);
}

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

HKEY newKey(const Target& base, std::vector<std::string> path, DWORD access) {
    auto* k = new RegistryKeyObject{base.hive, base.view, std::move(path), access};
    std::lock_guard g(g_lock);
    g_keys.insert(k);
    return k;
}

// Canonical spelling of a path that exists in `doc` (as stored).
std::vector<std::string> storedSpelling(json& doc, const std::vector<std::string>& path) {
    std::vector<std::string> out;
    json* node = &doc;
    for (const auto& part : path) {
        auto keys = node->find("keys");
        // Where the stored tree cannot be followed, the caller's spelling is returned whole, so
        // the result always has as many parts as `path`.
        if (keys == node->end()) return path;
        auto it = findMember(*keys, part);
        if (it == keys->end()) return path;
        out.push_back(it.key());
        node = &it.value();
    }
    return out;
}

// Hands out a stored value restricted to the RRF_RT_* types in `flags`.
LONG deliverValue(const json& stored, DWORD flags, RegValue* value) {
    RegValue v;
    if (!decode(stored, v)) return ERROR_INVALID_DATA;
    // A REG_EXPAND_SZ value counts as REG_SZ unless RRF_NOEXPAND is given. Asking for
    // RRF_RT_REG_EXPAND_SZ alone therefore fails with ERROR_UNSUPPORTED_TYPE; adding RRF_NOEXPAND
    // returns the raw text.
    const bool expand = v.type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND);
    DWORD bit;
    switch (expand ? REG_SZ : v.type) {
        case REG_NONE: bit = RRF_RT_REG_NONE; break;
        case REG_SZ: bit = RRF_RT_REG_SZ; break;
        case REG_EXPAND_SZ: bit = RRF_RT_REG_EXPAND_SZ; break;
        case REG_BINARY: bit = RRF_RT_REG_BINARY; break;
        case REG_DWORD: bit = RRF_RT_REG_DWORD; break;
        case REG_MULTI_SZ: bit = RRF_RT_REG_MULTI_SZ; break;
        case REG_QWORD: bit = RRF_RT_REG_QWORD; break;
        default: bit = 0;
    }
    if (!(flags & bit)) return ERROR_UNSUPPORTED_TYPE;
    if (expand) {
        v.text = expandEnvironmentStrings(v.text);
        v.type = REG_SZ;
    }
    // A null `value` makes the call a test of presence and type.
    if (value) *value = std::move(v);
    return ERROR_SUCCESS;
}

// HKEY_CLASSES_ROOT: the same path below Software\Classes of the user's hive, then the machine's.
struct ClassesSource {
    json doc;
    json* node = nullptr;  // the key in `doc`, when this hive has it
};

// Fills sources[0] from the user's hive and sources[1] from the machine's; this order is what
// gives the user's entries precedence. A hive without the key leaves a null node and is no error,
// but a fault or load failure in either hive fails the whole call.
LONG loadClasses(int view, const std::vector<std::string>& path, std::string_view kind, ClassesSource (&sources)[2]) {
    const std::vector<std::string> classes{"Software", "Classes"};
    for (int i = 0; i < 2; ++i) {
        const fs::path file = fileOf(i + 1, view);
        std::vector<std::string> full = classes;
        full.insert(full.end(), path.begin(), path.end());
        if (LONG f = fault(kind, file, full)) return f;
        if (LONG r = load(file, sources[i].doc)) return r;
        sources[i].node = findKey(sources[i].doc, full);
    }
    return ERROR_SUCCESS;
}

// A load failure counts as absent here.
bool classesKeyExists(int view, const std::vector<std::string>& path) {
    ClassesSource sources[2];
    if (loadClasses(view, path, "read", sources)) return false;
    return sources[0].node || sources[1].node;
}

// Defined in the second unnamed namespace below, and declared here because the public functions in
// between call them.
LONG classesOpen(const Target& t, const std::vector<std::string>& path, DWORD access, HKEY* result);
LONG classesGetValue(const Target& t, const std::vector<std::string>& path, const char* valueName, DWORD flags,
                     RegValue* value);
LONG classesEnum(const Target& t, const char* member, std::vector<std::string>* names);

}  // namespace

// `type` is not checked. Only REG_SZ and REG_EXPAND_SZ make encode store the text.
RegValue RegValue::sz(std::string s, DWORD type) {
    RegValue v;
    v.type = type;
    v.text = std::move(s);
    return v;
}
RegValue RegValue::dword(DWORD d) {
    RegValue v;
    v.type = REG_DWORD;
    v.number = d;
    return v;
}
RegValue RegValue::qword(std::uint64_t q) {
    RegValue v;
    v.type = REG_QWORD;
    v.number = q;
    return v;
}
RegValue RegValue::multi(std::vector<std::string> s) {
    RegValue v;
    v.type = REG_MULTI_SZ;
    v.strings = std::move(s);
    return v;
}
RegValue RegValue::binary(std::vector<std::uint8_t> b) {
    RegValue v;
    v.type = REG_BINARY;
    v.bytes = std::move(b);
    return v;
}

// Any root other than HKEY_CURRENT_USER gives the machine's file, and any view other than 32 means
// 64.
fs::path registryFile(HKEY root, int view) { return fileOf(root == HKEY_CURRENT_USER ? 1 : 2, view == 32 ? 32 : 64); }

void setRegistryFaultHook(std::function<LONG(const RegistryOperation&)> hook) {
    std::lock_guard g(g_lock);
    g_fault = std::move(hook);
}

void setRegistryWriteHook(std::function<void(std::string_view)> hook) {
    std::lock_guard g(g_lock);
    g_writeHook = std::move(hook);
}

// `access` is recorded in the new handle and checked by later calls, not here. An empty `subKey`
// opens the same key again, possibly with other rights. The handle keeps the stored spelling of
// the path.
LONG regOpenKeyEx(HKEY key, const char* subKey, DWORD, DWORD access, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    if (!resolve(key, access, t)) return ERROR_INVALID_HANDLE;
    auto path = concat(t.path, splitPath(subKey));
    if (t.hive == 3) return classesOpen(t, path, access, result);
    const fs::path file = fileOf(t.hive, t.view);
    if (LONG f = fault("open", file, path)) return f;
    json doc;
    if (LONG r = load(file, doc)) return r;
    if (!findKey(doc, path)) return ERROR_FILE_NOT_FOUND;
    *result = newKey(t, storedSpelling(doc, path), access);
    return ERROR_SUCCESS;
}

LONG regCreateKeyEx(HKEY key, const char* subKey, DWORD access, HKEY* result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    if (!resolve(key, access, t)) return ERROR_INVALID_HANDLE;
    if (t.hive == 3) return ERROR_ACCESS_DENIED;
    // The right is needed only when a subkey is named; an empty name just opens the handle's own
    // key again.
    if (!(t.access & KEY_CREATE_SUB_KEY) && subKey && *subKey) return ERROR_ACCESS_DENIED;
    auto path = concat(t.path, splitPath(subKey));
    bool created = false;
    std::vector<std::string> spelled;
    Target whole = t;
    whole.path = path;
    LONG r = modify(whole, [&](json& doc) -> LONG {
        // Without this check findOrCreateKey would bring back a deleted parent through a stale
        // handle. Roots have an empty path and are exempt, as they always exist.
        if (!t.path.empty() && !findKey(doc, t.path)) return ERROR_KEY_DELETED;
        findOrCreateKey(doc, path, created);
        spelled = storedSpelling(doc, path);
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newKey(t, spelled, access);
    return ERROR_SUCCESS;
}

LONG regCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    {
        // Erasing under the lock lets exactly one of two competing closes succeed; the other gets
        // ERROR_INVALID_HANDLE, so the object is deleted once.
        std::lock_guard g(g_lock);
        if (!g_keys.erase(key)) return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

LONG regGetValue(HKEY key, const char* subKey, const char* valueName, DWORD flags, RegValue* value) {
    Target t;
    if (!resolve(key, 0, t)) return ERROR_INVALID_HANDLE;
    if (!(t.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if ((flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
    if (t.hive == 3) return classesGetValue(t, concat(t.path, splitPath(subKey)), valueName, flags, value);
    json doc;
    Target at = t;
    at.path = concat(t.path, splitPath(subKey));
    if (LONG r = readDoc(at, doc)) return r;
    json* node = findKey(doc, at.path);
    // Tells a missing subkey from a handle whose own key is gone: the first is
    // ERROR_FILE_NOT_FOUND, the second ERROR_KEY_DELETED.
    if (!node) return t.path.empty() || findKey(doc, t.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    auto values = node->find("values");
    if (values == node->end() || !values->is_object()) return ERROR_FILE_NOT_FOUND;
    auto it = findMember(*values, valueName ? valueName : "");
    if (it == values->end()) return ERROR_FILE_NOT_FOUND;
    return deliverValue(it.value(), flags, value);
}

LONG regSetValue(HKEY key, const char* valueName, const RegValue& value) {
    Target t;
    if (!resolve(key, 0, t)) return ERROR_INVALID_HANDLE;
    if (t.hive == 3 || !(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // encode narrows the number to a DWORD, so 0x100000001 would silently be stored as 1 without
    // this check.
    if (value.type == REG_DWORD && value.number > 0xffffffffull) return ERROR_INVALID_PARAMETER;
    return modify(t, [&](json& doc) -> LONG {
        json* node = findKey(doc, t.path);
        if (!node) return ERROR_KEY_DELETED;
        json& values = (*node)["values"];
        // A key made by findOrCreateKey starts as an empty object, so its first value has to
        // create "values".
        if (!values.is_object()) values = json::object();
        std::string name = valueName ? valueName : "";
        // Setting "PATH" where "Path" is stored updates that entry; writing the new spelling would
        // leave two members that lookups cannot tell apart.
        auto it = findMember(values, name);
        if (it != values.end()) name = it.key();  // keep the stored spelling
        values[name] = encode(value);
        return ERROR_SUCCESS;
    });
}

LONG regDeleteValue(HKEY key, const char* valueName) {
    Target t;
    if (!resolve(key, 0, t)) return ERROR_INVALID_HANDLE;
    if (t.hive == 3 || !(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return modify(t, [&](json& doc) -> LONG {
        json* node = findKey(doc, t.path);
        if (!node) return ERROR_KEY_DELETED;
        auto values = node->find("values");
        if (values == node->end() || !values->is_object()) return ERROR_FILE_NOT_FOUND;
        auto it = findMember(*values, valueName ? valueName : "");
        if (it == values->end()) return ERROR_FILE_NOT_FOUND;
        values->erase(it);
        return ERROR_SUCCESS;
    });
}

LONG regDeleteTree(HKEY key, const char* subKey) {
    Target t;
    if (!resolve(key, 0, t)) return ERROR_INVALID_HANDLE;
    if (t.hive == 3) return ERROR_ACCESS_DENIED;
    auto rel = splitPath(subKey);
    // An empty path would mean the handle's own key or a root, neither of which can be removed
    // here. It also guarantees that `path` has a last part for the steps below.
    if (rel.empty()) return ERROR_INVALID_PARAMETER;
    auto path = concat(t.path, rel);
    Target whole = t;
    whole.path = path;
    return modify(whole, [&](json& doc) -> LONG {
        // The key is erased from its parent, and its subkeys go with it because they are nested
        // inside. For a handle on Software and "A\B", the parent is Software\A and the member
        // erased is B.
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        json* parent = findKey(doc, parentPath);
        if (!parent) return ERROR_FILE_NOT_FOUND;
        auto keys = parent->find("keys");
        if (keys == parent->end() || !keys->is_object()) return ERROR_FILE_NOT_FOUND;
        auto it = findMember(*keys, path.back());
        if (it == keys->end()) return ERROR_FILE_NOT_FOUND;
        keys->erase(it);
        return ERROR_SUCCESS;
    });
}

namespace {
// Shared by key and value listing; `member` is "keys" or "values". The list is cleared before the
// handle is checked, so a failed call leaves it empty, and a key without that member succeeds with
// no names.
LONG enumMembers(HKEY key, const char* member, std::vector<std::string>* names) {
    if (!names) return ERROR_INVALID_PARAMETER;
    names->clear();
    Target t;
    if (!resolve(key, 0, t)) return ERROR_INVALID_HANDLE;
    if (t.hive == 3) return classesEnum(t, member, names);
    json doc;
    if (LONG r = readDoc(t, doc)) return r;
    json* node = findKey(doc, t.path);
    if (!node) return ERROR_KEY_DELETED;
    auto m = node->find(member);
    if (m == node->end() || !m->is_object()) return ERROR_SUCCESS;
    for (auto it = m->begin(); it != m->end(); ++it) names->push_back(it.key());
    return ERROR_SUCCESS;
}

LONG classesOpen(const Target& t, const std::vector<std::string>& path, DWORD access, HKEY* result) {
    ClassesSource sources[2];
    if (LONG r = loadClasses(t.view, path, "open", sources)) return r;
    for (auto& source : sources) {
        if (!source.node) continue;
        // The first hive that has the key supplies the spelling. The two leading parts, Software
        // and Classes, are cut off because the handle stays in hive 3 and loadClasses puts them
        // back on every use.
        auto spelled = storedSpelling(source.doc, concat({"Software", "Classes"}, path));
        *result = newKey(t, std::vector<std::string>(spelled.begin() + 2, spelled.end()), access);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG classesGetValue(const Target& t, const std::vector<std::string>& path, const char* valueName, DWORD flags,
                     RegValue* value) {
    ClassesSource sources[2];
    if (LONG r = loadClasses(t.view, path, "read", sources)) return r;
    if (!sources[0].node && !sources[1].node) {
        return t.path.empty() || classesKeyExists(t.view, t.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    // The merge works per value: a user key that lacks the value falls through to the machine's.
    // Once the user's hive has the name, its result stands, even an ERROR_UNSUPPORTED_TYPE.
    for (auto& source : sources) {
        if (!source.node) continue;
        auto values = source.node->find("values");
        if (values == source.node->end() || !values->is_object()) continue;
        auto it = findMember(*values, valueName ? valueName : "");
        if (it != values->end()) return deliverValue(it.value(), flags, value);
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG classesEnum(const Target& t, const char* member, std::vector<std::string>* names) {
    ClassesSource sources[2];
    if (LONG r = loadClasses(t.view, t.path, "read", sources)) return r;
    if (!sources[0].node && !sources[1].node) return ERROR_KEY_DELETED;
    std::set<std::string> seen;
    for (auto& source : sources) {
        if (!source.node) continue;
        auto m = source.node->find(member);
        if (m == source.node->end() || !m->is_object()) continue;
        for (auto it = m->begin(); it != m->end(); ++it) {
            // Names are compared in lower case but returned as stored, the user's first. With
            // ".TXT" in the user's hive and ".doc" and ".txt" in the machine's, the list is
            // ".TXT", ".doc".
            if (seen.insert(lower(it.key())).second) names->push_back(it.key());
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG regEnumKeys(HKEY key, std::vector<std::string>* names) { return enumMembers(key, "keys", names); }
LONG regEnumValues(HKEY key, std::vector<std::string>* names) { return enumMembers(key, "values", names); }

}  // namespace bw::platform
