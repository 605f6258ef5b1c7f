/*
 * Drives the registry calls against hive documents stored as JSON files in the test sandbox.
 * Values go in through one call and come back through another, documents are planted on disk by
 * hand, and faults are injected through hooks. Two child programs run in separate processes: one
 * adds competing writes, the other dies halfway through a write. Parent and children share nothing
 * but the hive files, so what the parent reads after a child ends shows what really reached the
 * disk.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/Win32Error.h"
#include "support/TestSupport.h"

namespace bp = bw::platform;

// Writes `count` values named <prefix><i> into HKCU\Software\Race, one change per call.
BM_TEST_CHILD(registry_writer) {
    const std::string prefix = args.at(0);
    const int count = std::stoi(args.at(1));
    // The exit codes tell the parent which call failed: 10 for opening the key, 11 for a write.
    bp::HKEY k = nullptr;
    if (bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, "Software\\Race", bp::KEY_ALL_ACCESS, &k) != 0) return 10;
    for (int i = 0; i < count; ++i) {
        if (bp::regSetValue(k, (prefix + std::to_string(i)).c_str(), bp::RegValue::dword(i)) != 0) return 11;
    }
    bp::regCloseKey(k);
    return 0;
}

// Starts a write and dies after the new document is written but before it replaces the old one.
BM_TEST_CHILD(registry_interrupted_writer) {
    // The hook lives in this process only. `_exit` skips destructors and exit handlers, so the
    // temporary file stays behind as it would after a crash.
    bp::setRegistryWriteHook([](std::string_view stage) {
        if (stage == "before-rename") ::_exit(42);
    });
    bp::HKEY k = nullptr;
    if (bp::regOpenKeyEx(bp::HKEY_CURRENT_USER, "Software\\Stable", 0, bp::KEY_ALL_ACCESS, &k) != 0) return 10;
    // The result is not checked because the hook should end the process inside this call. Reaching
    // the return below gives 0, which the parent tells apart from the 42 it expects.
    bp::regSetValue(k, "Name", bp::RegValue::sz("new"));
    return 0;
}

namespace bw::platform {
namespace {

// Closes its key at the end of the scope, also when an ASSERT leaves the test early. A failed open
// leaves `k` null and nothing is closed. Use one object per open: passing `&k` again would
// overwrite the handle still held.
struct RegistryTestKey {
    HKEY k = nullptr;
    ~RegistryTestKey() {
        if (k) regCloseKey(k);
    }
};

TEST(Registry, ValuesOfEveryTypeRoundTripThroughTheDocument) {
    RegistryTestKey key;
    DWORD disposition = 0;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Software\\Brindle\\Test", KEY_ALL_ACCESS, &key.k, &disposition), 0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ::setenv("BM_T_REG", "/opt/x", 1);
    ASSERT_EQ(regSetValue(key.k, "sz", RegValue::sz("héllo")), 0);
    ASSERT_EQ(regSetValue(key.k, "exp", RegValue::sz("%BM_T_REG%\\bin", REG_EXPAND_SZ)), 0);
    // The empty string in the middle matters: a list cut at its first empty element would come
    // back as just "a".
    ASSERT_EQ(regSetValue(key.k, "multi", RegValue::multi({"a", "", "c"})), 0);
    ASSERT_EQ(regSetValue(key.k, "dw", RegValue::dword(0xFFFFFFFFu)), 0);
    // 2^40 has no bits in its low 32, so a value cut to 32 bits would read back as 0.
    ASSERT_EQ(regSetValue(key.k, "qw", RegValue::qword(1ull << 40)), 0);
    ASSERT_EQ(regSetValue(key.k, "bin", RegValue::binary({0, 0xAB, 0xFF})), 0);
    // A null name addresses the key's default value; the read further down reaches the same value
    // with an empty name.
    ASSERT_EQ(regSetValue(key.k, nullptr, RegValue::sz("default")), 0);

    RegValue v;
    // Path and value name are spelled in another case than when written, and must still match.
    ASSERT_EQ(regGetValue(HKEY_CURRENT_USER, "software\\BRINDLE\\test", "SZ", RRF_RT_ANY, &v), 0);
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.text, "héllo");
    // Asking for REG_SZ expands the stored REG_EXPAND_SZ, so the reported type changes together
    // with the text. With RRF_NOEXPAND, both come back as stored.
    ASSERT_EQ(regGetValue(key.k, nullptr, "exp", RRF_RT_REG_SZ, &v), 0);
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.text, "/opt/x\\bin");
    ASSERT_EQ(regGetValue(key.k, nullptr, "exp", RRF_RT_ANY | RRF_NOEXPAND, &v), 0);
    EXPECT_EQ(v.type, REG_EXPAND_SZ);
    EXPECT_EQ(v.text, "%BM_T_REG%\\bin");
    ASSERT_EQ(regGetValue(key.k, nullptr, "multi", RRF_RT_REG_MULTI_SZ, &v), 0);
    EXPECT_EQ(v.strings, (std::vector<std::string>{"a", "", "c"}));
    ASSERT_EQ(regGetValue(key.k, nullptr, "dw", RRF_RT_REG_DWORD, &v), 0);
    EXPECT_EQ(v.number, 0xFFFFFFFFu);
    ASSERT_EQ(regGetValue(key.k, nullptr, "qw", RRF_RT_REG_QWORD, &v), 0);
    EXPECT_EQ(v.number, 1ull << 40);
    ASSERT_EQ(regGetValue(key.k, nullptr, "bin", RRF_RT_REG_BINARY, &v), 0);
    EXPECT_EQ(v.bytes, (std::vector<std::uint8_t>{0, 0xAB, 0xFF}));
    ASSERT_EQ(regGetValue(key.k, nullptr, "", RRF_RT_REG_SZ, &v), 0);
    EXPECT_EQ(v.text, "default");

    // A value that exists but has a type outside the filter gives its own error, whereas a missing
    // value and a missing subkey share one.
    EXPECT_EQ(regGetValue(key.k, nullptr, "dw", RRF_RT_REG_SZ, &v), static_cast<LONG>(ERROR_UNSUPPORTED_TYPE));
    EXPECT_EQ(regGetValue(key.k, nullptr, "none", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(regGetValue(key.k, "Missing", "sz", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // The stored spelling stays; names compare without case.
    ASSERT_EQ(regSetValue(key.k, "DW", RegValue::dword(5)), 0);
    std::vector<std::string> names;
    ASSERT_EQ(regEnumValues(key.k, &names), 0);
    // The write to "DW" must have replaced the value under its first spelling, not added a second
    // name.
    EXPECT_NE(std::find(names.begin(), names.end(), "dw"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "DW"), names.end());

    // The 32-bit view is another document.
    RegistryTestKey view32;
    EXPECT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "Software\\Brindle", 0, KEY_READ | KEY_WOW64_32KEY, &view32.k),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(std::filesystem::exists(bw::test::sandbox() / "home/.config/brindle-manager/registry/HKCU-64.json"));
}

TEST(Registry, DocumentsWrittenDirectlyAreReadAndBadOnesAreNeverOverwritten) {
    bw::test::writeFile(
        registryFile(HKEY_LOCAL_MACHINE),
        R"({"keys":{"SOFTWARE":{"keys":{"Host":{"values":{"Path":{"type":"REG_SZ","data":"C:\\x\u0000\u0000"},
                           "Ver":{"type":"REG_DWORD","data":7},"Bad":{"type":"REG_DWORD","data":"x"}}}}}}})");
    RegValue v;
    ASSERT_EQ(regGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Host", "Path", RRF_RT_REG_SZ, &v), 0);
    // The length is explicit because a plain C string would end at the first zero: C, colon,
    // backslash, x and two zeros make 6. Trailing zeros in the data are therefore kept.
    EXPECT_EQ(v.text, std::string("C:\\x\0\0", 6));
    ASSERT_EQ(regGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Host", "Ver", RRF_RT_REG_DWORD, &v), 0);
    EXPECT_EQ(v.number, 7u);
    // The damage is confined to this value: its type says number and its data is a string, yet
    // "Path" and "Ver" beside it were read.
    EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Host", "Bad", RRF_RT_ANY, &v),
              static_cast<LONG>(ERROR_INVALID_DATA));

    const std::string broken = "{\"keys\": {";
    bw::test::writeFile(registryFile(HKEY_LOCAL_MACHINE), broken);
    // "Ver" was readable a moment ago, so this also shows that the changed file is noticed and the
    // earlier content is not served again.
    EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Host", "Ver", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_BADDB));
    RegistryTestKey k;
    EXPECT_EQ(regCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_ALL_ACCESS, &k.k),
              static_cast<LONG>(ERROR_BADDB));
    // Creating a key in an unreadable hive must fail without touching the file, or whatever could
    // still be rescued from it would be lost.
    EXPECT_EQ(bw::test::readFile(registryFile(HKEY_LOCAL_MACHINE)), broken);
}

TEST(Registry, AccessRightsKeyDeletionAndInjectedFaults) {
    RegistryTestKey w, r;
    ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Software\\Acc", KEY_ALL_ACCESS, &w.k), 0);
    // Rights belong to the handle, not the key: the same write fails through `r` and succeeds
    // through `w`.
    ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "Software\\Acc", 0, KEY_READ, &r.k), 0);
    EXPECT_EQ(regSetValue(r.k, "x", RegValue::dword(1)), static_cast<LONG>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(regSetValue(w.k, "x", RegValue::dword(1)), 0);

    // A non-zero result from the hook becomes the result of the call. The path it sees starts
    // below the root key, and the filter leaves other operations alone.
    setRegistryFaultHook([](const RegistryOperation& op) -> LONG {
        return op.keyPath == "Software\\Acc" && op.kind == "read" ? ERROR_ACCESS_DENIED : 0;
    });
    RegValue v;
    EXPECT_EQ(regGetValue(r.k, nullptr, "x", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_ACCESS_DENIED));
    // An empty function removes the hook. Left in place, it would keep failing reads of this key
    // for the rest of the process.
    setRegistryFaultHook({});
    EXPECT_EQ(regGetValue(r.k, nullptr, "x", RRF_RT_ANY, &v), 0);

    // Both handles are still open here. They stay known but lead nowhere, so their use reports a
    // deleted key and not an invalid handle.
    ASSERT_EQ(regDeleteTree(HKEY_CURRENT_USER, "Software\\Acc"), 0);
    EXPECT_EQ(regSetValue(w.k, "x", RegValue::dword(2)), static_cast<LONG>(ERROR_KEY_DELETED));
    EXPECT_EQ(regGetValue(r.k, nullptr, "x", RRF_RT_ANY, &v), static_cast<LONG>(ERROR_KEY_DELETED));
    EXPECT_EQ(regCloseKey(reinterpret_cast<HKEY>(std::uintptr_t(0x1234))), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST(Registry, ConcurrentWritersInTwoProcessesLoseNothing) {
    const int n = 40;
    auto a = bw::test::spawnChild("registry_writer", {"a", std::to_string(n)});
    auto b = bw::test::spawnChild("registry_writer", {"b", std::to_string(n)});
    // The third writer runs in this process, so the test covers a thread against other processes.
    // A failed ASSERT here leaves only the lambda; the test goes on to the checks below.
    std::thread local([&] {
        RegistryTestKey k;
        ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Software\\Race", KEY_ALL_ACCESS, &k.k), 0);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(regSetValue(k.k, ("c" + std::to_string(i)).c_str(), RegValue::dword(i)), 0);
    });
    local.join();
    EXPECT_EQ(bw::test::waitChild(a), 0);
    EXPECT_EQ(bw::test::waitChild(b), 0);
    RegistryTestKey k;
    ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, &k.k), 0);
    std::vector<std::string> names;
    ASSERT_EQ(regEnumValues(k.k, &names), 0);
    // The prefixes keep the names apart, so 3 writers with 40 values each must leave 120. A writer
    // that replaced the document from an outdated copy would drop someone's names and lower the
    // count.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(3 * n));
    for (const char* p : {"a", "b", "c"}) {
        RegValue v;
        EXPECT_EQ(regGetValue(k.k, nullptr, (std::string(p) + std::to_string(n - 1)).c_str(), RRF_RT_REG_DWORD, &v), 0);
        EXPECT_EQ(v.number, static_cast<std::uint64_t>(n - 1));
    }
}

TEST(Registry, WriteInterruptedBeforeItsRenameLeavesThePreviousHive) {
    {
        RegistryTestKey k;
        ASSERT_EQ(regCreateKeyEx(HKEY_CURRENT_USER, "Software\\Stable", KEY_ALL_ACCESS, &k.k), 0);
        ASSERT_EQ(regSetValue(k.k, "Name", RegValue::sz("old")), 0);
    }
    // 42 proves that the child died in the hook; 0 or 10 would mean that the interruption never
    // took place and the check below proved nothing.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("registry_interrupted_writer")), 42);
    RegValue v;
    ASSERT_EQ(regGetValue(HKEY_CURRENT_USER, "Software\\Stable", "Name", RRF_RT_REG_SZ, &v), 0);
    EXPECT_EQ(v.text, "old");
    // The next writer clears the dead writer's temporary file and goes on.
    RegistryTestKey k;
    ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, "Software\\Stable", 0, KEY_ALL_ACCESS, &k.k), 0);
    ASSERT_EQ(regSetValue(k.k, "Name", RegValue::sz("newer")), 0);
    ASSERT_EQ(regGetValue(k.k, nullptr, "Name", RRF_RT_REG_SZ, &v), 0);
    EXPECT_EQ(v.text, "newer");
    // Temporary files sit beside the hive and carry ".tmp-" in their names, so one left by the
    // dead child or by this write would show up here.
    for (const auto& e : std::filesystem::directory_iterator(registryFile(HKEY_CURRENT_USER).parent_path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace bw::platform
