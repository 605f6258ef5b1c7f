/*
 * Exercises HKEY_CLASSES_ROOT as a merged view of Software\Classes in the user and machine hives.
 * The tests write to the hives directly, then read the result through the view, either by path or
 * through a key held open. One test covers precedence, lookup and enumeration; the other covers
 * refused writes and how an open key follows later changes in the hives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace bw::platform {
namespace {

// Closes its handle at scope end; the null check covers an open that failed. Use each instance for
// one open, as a second would overwrite the first handle unclosed.
struct Key {
    HKEY k = nullptr;
    ~Key() {
        if (k) regCloseKey(k);
    }
};

// Creates the key or reuses an existing one. A failed ASSERT leaves only this helper, so the
// calling test runs on. The access argument also selects the 32-bit view.
void setSz(HKEY root, const char* path, const char* name, const std::string& text, DWORD access = KEY_ALL_ACCESS) {
    Key k;
    ASSERT_EQ(regCreateKeyEx(root, path, access, &k.k), 0) << path;
    ASSERT_EQ(regSetValue(k.k, name, RegValue::sz(text)), 0) << path;
}

// One result serves both steps: a missing key fails at the open, a missing value at the read.
// Callers must check it, since empty text alone does not mean failure.
std::string readSz(HKEY root, const char* path, const char* name, DWORD access, LONG* result) {
    Key k;
    *result = regOpenKeyEx(root, path, 0, access, &k.k);
    if (*result) return {};
    RegValue v;
    *result = regGetValue(k.k, nullptr, name, RRF_RT_ANY, &v);
    return v.text;
}

TEST(RegistryClasses, MergesTheUserAndMachineClassesOfTheAskedView) {
    // Host.App has a default value in both hives to show precedence, while the other names exist
    // in one hive each to show the fallback.
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Host.App", "", "{machine}");
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Host.App", "Only", "machine-only");
    setSz(HKEY_CURRENT_USER, "SOFTWARE\\classes\\Host.App", "", "{user}");
    setSz(HKEY_CURRENT_USER, "Software\\Classes\\Host.App\\UserSub", "", "u");
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Host.App\\MachineSub", "", "m");
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Machine.Only", "", "m");
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Wow.Only", "", "32", KEY_ALL_ACCESS | KEY_WOW64_32KEY);

    struct Case {
        const char* path;
        const char* name;
        DWORD access;
        LONG result;
        const char* text;
    };
    // Wow.Only was written to the 32-bit view, so it is found only with that flag; Machine.Only is
    // missing there for the opposite reason.
    const Case cases[] = {
        {"Host.App", "", KEY_READ, ERROR_SUCCESS, "{user}"},            // the user's value wins
        {"host.app", "ONLY", KEY_READ, ERROR_SUCCESS, "machine-only"},  // names without case
        {"Host.App\\UserSub", "", KEY_READ, ERROR_SUCCESS, "u"},
        {"Host.App\\MachineSub", "", KEY_READ, ERROR_SUCCESS, "m"},
        {"Machine.Only", "", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS, "m"},
        {"Host.App", "Absent", KEY_READ, ERROR_FILE_NOT_FOUND, ""},
        {"No.Such", "", KEY_READ, ERROR_FILE_NOT_FOUND, ""},
        {"Wow.Only", "", KEY_READ, ERROR_FILE_NOT_FOUND, ""},
        {"Wow.Only", "", KEY_READ | KEY_WOW64_32KEY, ERROR_SUCCESS, "32"},
        {"Machine.Only", "", KEY_READ | KEY_WOW64_32KEY, ERROR_FILE_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + c.name);
        LONG r = 0;
        const std::string text = readSz(HKEY_CLASSES_ROOT, c.path, c.name, c.access, &r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(text, c.text);
    }

    // A value read straight from the root, and sub-keys of both hives listed once.
    RegValue v;
    ASSERT_EQ(regGetValue(HKEY_CLASSES_ROOT, "Host.App", "Only", RRF_RT_REG_SZ, &v), 0);
    EXPECT_EQ(v.text, "machine-only");
    Key app;
    ASSERT_EQ(regOpenKeyEx(HKEY_CLASSES_ROOT, "HOST.APP", 0, KEY_READ, &app.k), 0);
    std::vector<std::string> names;
    ASSERT_EQ(regEnumKeys(app.k, &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MachineSub", "UserSub"}));
    ASSERT_EQ(regEnumValues(app.k, &names), 0);
    std::sort(names.begin(), names.end());
    // The default value is listed under an empty name, and once, though both hives hold one. The
    // reused vector no longer contains the sub-key names.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Only"}));
}

TEST(RegistryClasses, WritesThroughTheViewAreDeniedAndChangeNothing) {
    setSz(HKEY_LOCAL_MACHINE, "Software\\Classes\\Host.App", "", "{machine}");
    const std::string before = bw::test::readFile(registryFile(HKEY_LOCAL_MACHINE));

    Key created;
    EXPECT_EQ(regCreateKeyEx(HKEY_CLASSES_ROOT, "New.Class", KEY_ALL_ACCESS, &created.k),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(created.k, nullptr);
    Key app;
    // Opening with full access succeeds; the refusal comes from each write.
    ASSERT_EQ(regOpenKeyEx(HKEY_CLASSES_ROOT, "Host.App", 0, KEY_ALL_ACCESS, &app.k), 0);
    EXPECT_EQ(regSetValue(app.k, "", RegValue::sz("{other}")), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(regDeleteValue(app.k, ""), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(regDeleteTree(HKEY_CLASSES_ROOT, "Host.App"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    Key sub;
    EXPECT_EQ(regCreateKeyEx(app.k, "Sub", KEY_ALL_ACCESS, &sub.k), static_cast<LONG>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(bw::test::readFile(registryFile(HKEY_LOCAL_MACHINE)), before);
    // The user hive has no file yet, so its absence proves that no write landed there. This check
    // must precede the setSz on HKEY_CURRENT_USER below.
    EXPECT_FALSE(std::filesystem::exists(registryFile(HKEY_CURRENT_USER)));

    // A key removed from both hives while open reads as deleted; the injected fault reaches the view.
    ASSERT_EQ(regDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Classes\\Host.App"), 0);
    RegValue v;
    EXPECT_EQ(regGetValue(app.k, nullptr, "", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_KEY_DELETED));
    // The handle opened before the deletion works again once either hive has the key, here the
    // user's.
    setSz(HKEY_CURRENT_USER, "Software\\Classes\\Host.App", "", "{user}");
    // The filter matches the path inside the hive, not the view's "Host.App". A nonzero return
    // becomes the result of the read; 0 lets the operation proceed.
    setRegistryFaultHook([](const RegistryOperation& op) -> LONG {
        return op.kind == "read" && op.keyPath == "Software\\Classes\\Host.App" ? ERROR_ACCESS_DENIED : 0;
    });
    EXPECT_EQ(regGetValue(app.k, nullptr, "", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_ACCESS_DENIED));
    // Without removing the hook, the next read would be denied too.
    setRegistryFaultHook({});
    ASSERT_EQ(regGetValue(app.k, nullptr, "", RRF_RT_ANY, &v), 0);
    EXPECT_EQ(v.text, "{user}");
}

}  // namespace
}  // namespace bw::platform
