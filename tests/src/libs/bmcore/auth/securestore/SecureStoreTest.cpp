/*
 * Exercises SecureStore on real files and checks the result, the exact log records and what lies
 * on disk. A store seals the value, then writes it to a file named by the SHA-256 of the converted
 * key; a retrieve reads that file, then opens the seal, so the stage that fails decides the word
 * and code in the record. Entropy, fault hooks and the files under the base folder outlive a
 * single call, so the tests set, spoil and restore them in a strict order. Records pile up until
 * they are taken, so leftovers are dropped before a step whose records are compared.
 */
#include "bmcore/auth/securestore/SecureStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/Credentials.h"
#include "platform/DataProtection.h"
#include "platform/KnownFolders.h"
#include "platform/Win32Error.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
namespace pf = bw::platform;
using testing::ElementsAre;

constexpr char kEntropy[] = "HwLb1o5b4yx98eB9tvgLG0jgrwNaXjWHfZdxqVJT1";
constexpr char kKey[] = "rds.test.key";

fs::path baseFolder() { return pf::knownFolderPath(pf::KnownFolder::LocalAppData) / "brindle-manager"; }

// Gives 64 lowercase digits for the 32-byte digest. The leading zero is kept, so the byte 0x0a
// becomes "0a"; without it the names would not match those on disk.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
        // Two digits and the terminating NUL that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The fixed seed makes the bytes the same on every run, so a failure can be repeated. One
// generator step is spent per byte and its low eight bits are kept.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// Every file under the store's folder, whole, as one text.
std::string allStoredBytes() {
    std::string all;
    // The directory iterator throws on a folder that does not exist, so an absent store is
    // answered with empty text first.
    if (!fs::exists(baseFolder())) return all;
    for (const auto& e : fs::recursive_directory_iterator(baseFolder()))
        if (e.is_regular_file()) all += bw::test::readFile(e.path());
    return all;
}

// Builds the record for a failed store as well as a failed retrieve: the verb passed in names the
// stage, which is "encrypt" or "store" on the way in and "retrieve" or "decrypt" on the way out.
// The key appears as the caller gave it, not as converted.
std::string retrieveFailed(const std::string& what, const std::string& key, unsigned code) {
    return "error [auth] SecureStore: Could not securely " + what + " the value for key: '" + key +
           "'. Code: " + std::to_string(code);
}
// This record follows the error record of a failed retrieve, so such a call logs two lines in that
// order. Whole lines are compared, so a change of wording in the store must be repeated in these
// helpers.
std::string missing(const std::string& key) { return "info [auth] SecureStore: Value missing: '" + key; }
std::string stored(const std::string& key) { return "info [auth] SecureStore: Value stored: '" + key; }
std::string retrieved(const std::string& key) { return "info [auth] SecureStore: Value retrieved: '" + key; }
std::string deleted(const std::string& key) { return "info [auth] SecureStore: Value deleted: '" + key; }

class SecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override { SecureStore::setEntropy(kEntropy); }
    // Runs even when a test stops at a fatal assertion, so an injected fault cannot reach the next
    // test.
    void TearDown() override {
        pf::setCredentialFaultHook({});
        pf::setDataProtectionFaultHook({});
    }
    // Returns what was logged since the last call and starts again with an empty capture. The
    // lines are copied out first because the assignment destroys the old capture.
    std::vector<std::string> takeLines() {
        auto lines = log->lines();
        log = std::make_unique<bw::test::LogCapture>();
        return lines;
    }
    // GoogleTest builds a new fixture object for each test, so capturing starts before SetUp and
    // without lines taken from an earlier test.
    std::unique_ptr<bw::test::LogCapture> log = std::make_unique<bw::test::LogCapture>();
};

TEST_F(SecureStoreTest, NothingStoredReadsAsMissingAndErasesAsDone) {
    EXPECT_EQ(SecureStore::retrieve(kKey), std::nullopt);
    EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed("retrieve", kKey, 1168), missing(kKey)));
    // Erasing a key that has no value counts as success and logs the same record as a real
    // deletion.
    EXPECT_TRUE(SecureStore::erase(kKey));
    EXPECT_THAT(takeLines(), ElementsAre(deleted(kKey)));
    // Reading and erasing make nothing.
    EXPECT_FALSE(fs::exists(baseFolder()));
}

TEST_F(SecureStoreTest, ValuesComeBackByteForByteUnderEveryKindOfKey) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        std::string target;  // the credential's name: the key as converted
    };
    // The byte 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that ends here. Each
    // becomes one U+FFFD (ef bf bd), so the three-byte key turns into a seven-byte target.
    const std::string bad = std::string("k\xff") + "\xc3";  // a stray byte and a cut sequence
    // The value with NULs is built with an explicit length of 4, since construction from the bare
    // literal would stop after "a". The empty value must come back as a present, empty string,
    // which differs from a missing one.
    const std::vector<Case> cases = {
        {"empty value", "plain", "", "plain"},
        {"embedded NUL", "nul", std::string("a\0b\0", 4), "nul"},
        {"64 KiB", "large", randomBytes(64 * 1024, 7), "large"},
        {"non-ASCII key",
         "schl\xc3\xbc"
         "ssel-\xd0\xba\xd0\xbb-\xe9\x8d\xb5",
         "v1",
         "schl\xc3\xbc"
         "ssel-\xd0\xba\xd0\xbb-\xe9\x8d\xb5"},
        {"invalid UTF-8 key", bad, "v2", "k\xef\xbf\xbd\xef\xbf\xbd"},
        {"empty key", "", "v3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SecureStore::store(c.key, c.value));
        EXPECT_THAT(takeLines(), ElementsAre(stored(c.key)));
        // The name is the hash of the converted key. For the invalid key a hash of the raw bytes
        // would give another name, so this line also pins the conversion.
        EXPECT_TRUE(fs::is_regular_file(baseFolder() / "credentials" / sha256Hex(c.target)));
        const auto back = SecureStore::retrieve(c.key);
        ASSERT_TRUE(back.has_value());
        // The size is checked on its own so that a truncated 64 KiB value shows up as two numbers.
        EXPECT_EQ(back->size(), c.value.size());
        EXPECT_EQ(*back, c.value);
        EXPECT_THAT(takeLines(), ElementsAre(retrieved(c.key)));
    }
    // Each key has its own value.
    EXPECT_EQ(SecureStore::retrieve("plain"), std::string());
    EXPECT_EQ(SecureStore::retrieve(bad), "v2");
    EXPECT_EQ(SecureStore::retrieve(""), "v3");

    // Replace, then erase.
    ASSERT_TRUE(SecureStore::store("plain", "second"));
    EXPECT_EQ(SecureStore::retrieve("plain"), "second");
    // Drops the records of the four retrieves and the store above, so that the next check sees the
    // deletion alone.
    takeLines();
    EXPECT_TRUE(SecureStore::erase("plain"));
    EXPECT_THAT(takeLines(), ElementsAre(deleted("plain")));
    EXPECT_EQ(SecureStore::retrieve("plain"), std::nullopt);
    EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed("retrieve", "plain", 1168), missing("plain")));

    // Modes of what was made.
    EXPECT_EQ(fs::status(baseFolder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(baseFolder() / "credentials").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(pf::dataProtectionKeyFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(pf::dataProtectionKeyFile()), 32u);
    // Five of the six credential files are left at this point, as "plain" has been erased.
    for (const auto& e : fs::directory_iterator(baseFolder() / "credentials"))
        EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
}

// Damage to the entropy, the key file or the sealed file gives the same answer: no value, a
// "decrypt" record with code 13 and an untouched file. A failed read must not delete the file,
// because the value may open again once the right entropy or key is back.
TEST_F(SecureStoreTest, ASealThatDoesNotOpenReadsAsMissingAndStaysUntilReplacedOrErased) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const fs::path file = pf::credentialFile(kKey);
    const std::vector<Case> cases = {
        {"another entropy", [] { SecureStore::setEntropy("AnotherEntropyText0123456789abcdefghijklm"); }},
        {"another user's key", [] { bw::test::writeFile(pf::dataProtectionKeyFile(), randomBytes(32, 99)); }},
        {"a damaged key", [] { bw::test::writeFile(pf::dataProtectionKeyFile(), randomBytes(7, 5)); }},
        {"a flipped byte",
         [file] {
             // Flipping the lowest bit of the middle byte keeps the length unchanged, so the
             // damage has to be noticed from the content.
             std::string bytes = bw::test::readFile(file);
             bytes[bytes.size() / 2] ^= 0x01;
             bw::test::writeFile(file, bytes);
         }},
        {"cut short",
         [file] {
             const std::string bytes = bw::test::readFile(file);
             bw::test::writeFile(file, bytes.substr(0, 20));
         }},
        {"no entropy yet", [] { SecureStore::setEntropy(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a foreign or damaged key or another entropy. Both are
        // put back before the store, or "secret" would be sealed under the wrong conditions.
        fs::remove_all(baseFolder());
        SecureStore::setEntropy(kEntropy);
        ASSERT_TRUE(SecureStore::store(kKey, "secret"));
        c.spoil();
        // Read after the damage, because two of the cases change this very file and the comparison
        // below must be with its damaged form.
        const std::string spoiled = bw::test::readFile(file);
        takeLines();
        // The second pass shows that the first failed read left nothing behind that changes the
        // next answer.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(SecureStore::retrieve(kKey), std::nullopt);
            EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed("decrypt", kKey, 13), missing(kKey)));
            EXPECT_EQ(bw::test::readFile(file), spoiled);
        }
        // Erasing does not need to open the seal, so an unreadable value can still be removed.
        EXPECT_TRUE(SecureStore::erase(kKey));
        EXPECT_FALSE(fs::exists(file));
    }

    // Without the entropy nothing is sealed either.
    SecureStore::setEntropy("");
    takeLines();
    EXPECT_FALSE(SecureStore::store(kKey, "secret"));
    EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed("encrypt", kKey, 13)));
    // The last case above ended by erasing the file, so its absence here shows that the refused
    // store wrote nothing.
    EXPECT_FALSE(fs::exists(file));

    // A new value replaces an unreadable one.
    SecureStore::setEntropy(kEntropy);
    ASSERT_TRUE(SecureStore::store(kKey, "old"));
    SecureStore::setEntropy("AnotherEntropyText0123456789abcdefghijklm");
    ASSERT_TRUE(SecureStore::store(kKey, "new"));
    // The entropy is still the second one, the one "new" was sealed with. The store did not have
    // to open "old" in order to replace it.
    EXPECT_EQ(SecureStore::retrieve(kKey), "new");

    // A damaged key is replaced by the next store instead of failing every store after it.
    bw::test::writeFile(pf::dataProtectionKeyFile(), "short");
    ASSERT_TRUE(SecureStore::store(kKey, "after damage"));
    EXPECT_EQ(SecureStore::retrieve(kKey), "after damage");
    // The five bytes of "short" have given way to a full 32-byte key. The retrieve above succeeds
    // because the value was sealed after that change.
    EXPECT_EQ(fs::file_size(pf::dataProtectionKeyFile()), 32u);
    EXPECT_EQ(fs::status(pf::dataProtectionKeyFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SecureStoreTest, UnsafeFoldersAndFilesAreRefusedWithNothingReadOrWritten) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        // Codes of store, retrieve and erase, and which record each failure gives.
        const char* storeRecord;
        // A store touches the key before the credential file, a retrieve the other way round. With
        // a bad key file the credential can still be read, so the retrieve fails later, at
        // "decrypt".
        bool retrieveReads;  // the read itself fails (else the unseal does)
        // False means that erase is not called in that case. The key file plays no part in a
        // deletion, and a successful one would upset the comparison of snapshots.
        bool eraseFails;
    };
    const fs::path base = baseFolder();
    const fs::path creds = base / "credentials";
    // Lies inside the sandbox so that the snapshots also cover what a link points to, and a write
    // through the link would show.
    const fs::path elsewhere = bw::test::sandbox() / "elsewhere";
    // The folder is moved whole and linked from its old place, so its contents stay valid and
    // being a link is the sole reason for refusal. The old target goes first, since a rename onto
    // a folder with entries fails.
    auto moveAndLink = [elsewhere](const fs::path& p) {
        fs::remove_all(elsewhere);
        fs::rename(p, elsewhere);
        fs::create_directory_symlink(elsewhere, p);
    };
    // Giving a file to another user needs privileges, so these cases fail at the assertion without
    // them. lchown acts on the path itself and does not follow a link.
    auto chownTo = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); };
    const std::vector<Case> cases = {
        {"base folder open to others",
         [base] { fs::permissions(base, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add); },
         "encrypt", true, true},
        {"credentials folder open to others",
         [creds] { fs::permissions(creds, fs::perms::others_all, fs::perm_options::add); }, "store", true, true},
        {"base folder is a link", [&] { moveAndLink(base); }, "encrypt", true, true},
        {"credentials folder is a link", [&] { moveAndLink(creds); }, "store", true, true},
        {"credential file is a link",
         [&] {
             const fs::path f = pf::credentialFile(kKey);
             fs::rename(f, elsewhere);
             fs::create_symlink(elsewhere, f);
         },
         "store", true, true},
        {"key file is a link",
         [&] {
             const fs::path k = pf::dataProtectionKeyFile();
             fs::rename(k, elsewhere);
             fs::create_symlink(elsewhere, k);
         },
         "encrypt", false, false},
        {"credential file of another user", [&] { chownTo(pf::credentialFile(kKey)); }, "store", true, true},
        {"key file of another user", [&] { chownTo(pf::dataProtectionKeyFile()); }, "encrypt", false, false},
        {"credentials folder of another user", [&] { chownTo(creds); }, "store", true, true},
        {"base folder of another user", [&] { chownTo(base); }, "encrypt", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link but not its target, so the folder that earlier cases
        // moved away has to be removed separately.
        fs::remove_all(base);
        fs::remove_all(elsewhere);
        ASSERT_TRUE(SecureStore::store(kKey, "first"));
        c.spoil();
        // A fatal assertion inside a lambda leaves the lambda, not the test. Without this check
        // the case would go on with an owner that was never changed.
        if (HasFatalFailure()) return;
        // Taken after the spoiling and compared after the last call, so one comparison covers the
        // store, the retrieve and the erase.
        const auto before = bw::test::snapshot(bw::test::sandbox());
        takeLines();

        EXPECT_FALSE(SecureStore::store(kKey, "second"));
        EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed(c.storeRecord, kKey, 5)));
        EXPECT_EQ(SecureStore::retrieve(kKey), std::nullopt);
        EXPECT_THAT(takeLines(),
                    ElementsAre(retrieveFailed(c.retrieveReads ? "retrieve" : "decrypt", kKey, 5), missing(kKey)));
        if (c.eraseFails) {
            EXPECT_FALSE(SecureStore::erase(kKey));
            EXPECT_THAT(takeLines(),
                        ElementsAre("error [auth] SecureStore: Could not delete the value stored for key: '" +
                                    std::string(kKey) + "'. Code: 5"));
        }
        EXPECT_EQ(bw::test::snapshot(bw::test::sandbox()), before);
    }
}

TEST_F(SecureStoreTest, FailuresOfTheSystemAreReportedWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void()> inject;
        // True means that the operation succeeded; for a retrieve that is a value being present.
        // The loop can then expect false from every case.
        std::function<bool()> run;
        std::vector<std::string> lines;
    };
    const std::string k = kKey;
    // Each hook answers one operation name with an error code and the others with 0. The code has
    // to come out unchanged at the end of the record, as 112 does for the write.
    const std::vector<Case> cases = {
        {"sealing fails",
         [] { pf::setDataProtectionFaultHook([](std::string_view op) { return op == "protect" ? 8u : 0u; }); },
         [k] { return SecureStore::store(k, "v"); },
         {retrieveFailed("encrypt", k, 8)}},
        {"the write fails",
         [] {
             pf::setCredentialFaultHook(
                 [](std::string_view op, const std::string&) { return op == "write" ? 112u : 0u; });
         },
         [k] { return SecureStore::store(k, "v"); },
         {retrieveFailed("store", k, 112)}},
        {"the read fails",
         [] {
             pf::setCredentialFaultHook(
                 [](std::string_view op, const std::string&) { return op == "read" ? 1117u : 0u; });
         },
         [k] { return SecureStore::retrieve(k).has_value(); },
         {retrieveFailed("retrieve", k, 1117), missing(k)}},
        {"the delete fails",
         [] {
             pf::setCredentialFaultHook(
                 [](std::string_view op, const std::string&) { return op == "delete" ? 19u : 0u; });
         },
         [k] { return SecureStore::erase(k); },
         {"error [auth] SecureStore: Could not delete the value stored for key: '" + k + "'. Code: 19"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SecureStore::store(k, "kept"));
        c.inject();
        takeLines();
        EXPECT_FALSE(c.run());
        EXPECT_EQ(takeLines(), c.lines);
        // The hooks must go before the read below, or the injected read fault would hide the value
        // that was kept.
        pf::setCredentialFaultHook({});
        pf::setDataProtectionFaultHook({});
        // The earlier value survives a failed seal, write, read or delete alike.
        EXPECT_EQ(SecureStore::retrieve(k), "kept");
    }
}

TEST_F(SecureStoreTest, AValueTooLargeToBeReadBackIsRefusedAndTheOldOneKept) {
    ASSERT_TRUE(SecureStore::store(kKey, "kept"));
    takeLines();
    // Sealed, it passes the 64 MiB that a read takes.
    EXPECT_FALSE(SecureStore::store(kKey, std::string(64u * 1024 * 1024, 'x')));
    EXPECT_THAT(takeLines(), ElementsAre(retrieveFailed("store", kKey, pf::ERROR_FILE_TOO_LARGE)));
    EXPECT_EQ(SecureStore::retrieve(kKey), "kept");
    // A single name in the folder shows that the refused write left no partial or temporary file
    // beside the old value.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(baseFolder() / "credentials"))
        names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre(sha256Hex(kKey)));
}

TEST_F(SecureStoreTest, WidenGivesUtf8WithSubstitutesAndRefusesOtherCodePages) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and \xffb would be one escape. The three bytes ed a0 80 encode a surrogate, which UTF-8
    // forbids, and give one substitute rather than three.
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"abc", "abc"},
                                           {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
                                           {"a\xff"
                                            "b",
                                            "a\xef\xbf\xbd"
                                            "b"},
                                           {"\xed\xa0\x80", "\xef\xbf\xbd"},
                                           {std::string("x\0y", 3), std::string("x\0y", 3)}})
        EXPECT_EQ(SecureStore::widen(c.in, SecureStore::CP_UTF8), c.out) << c.in;
    for (unsigned page : {0u, 1252u, 65000u}) {
        try {
            SecureStore::widen("abc", page);
            // Reached when the conversion did not throw; the page number in the message tells
            // which one was accepted.
            ADD_FAILURE() << page;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Widdening string conversion failed");
        }
    }
    // Empty text converts in any code page.
    EXPECT_EQ(SecureStore::widen("", 1252), "");
}

TEST_F(SecureStoreTest, TheValueIsInNoRecordAndNoFile) {
    const std::string secret = "tok-SECRET-5d1f7a";
    ASSERT_TRUE(SecureStore::store(kKey, secret));
    ASSERT_EQ(SecureStore::retrieve(kKey), secret);
    ASSERT_TRUE(SecureStore::store("other", secret + secret));
    EXPECT_EQ(allStoredBytes().find(secret), std::string::npos);
    // Leaves off "tok-" and looks for "SECRET-5d1f7a", so a value stored with its start changed
    // would be found too.
    EXPECT_EQ(allStoredBytes().find(secret.substr(4)), std::string::npos);
    // Nothing has been taken from the capture in this test, so the text spans all the stores and
    // the retrieve so far.
    EXPECT_EQ(log->text().find(secret), std::string::npos);
    // Two seals of one value differ (a fresh nonce each time).
    const std::string first = bw::test::readFile(pf::credentialFile(kKey));
    ASSERT_TRUE(SecureStore::store(kKey, secret));
    EXPECT_NE(bw::test::readFile(pf::credentialFile(kKey)), first);
}

// Runs in a process of its own, outside the fixture, so it sets the entropy itself. The value is
// 256 KiB of one letter taken from the first argument, which makes a mix of two writers visible.
// Exit code 0 means that all 20 stores succeeded.
BM_TEST_CHILD(storeMany) {
    SecureStore::setEntropy(kEntropy);
    const std::string value(256 * 1024, args.at(0).at(0));
    for (int i = 0; i < 20; ++i)
        if (!SecureStore::store(kKey, value)) return 1;
    return 0;
}

// Both children are started before either is waited for, so their stores can overlap. That the
// parent can open the result shows that the last value was sealed with the key that remained on
// disk.
TEST_F(SecureStoreTest, TwoProcessesStoringAtOnceLeaveOneWholeValueAndOneKey) {
    auto a = bw::test::spawnChild("storeMany", {"a"});
    auto b = bw::test::spawnChild("storeMany", {"b"});
    EXPECT_EQ(bw::test::waitChild(a), 0);
    EXPECT_EQ(bw::test::waitChild(b), 0);
    const auto value = SecureStore::retrieve(kKey);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->size(), 256u * 1024);
    EXPECT_TRUE(*value == std::string(value->size(), 'a') || *value == std::string(value->size(), 'b'));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(baseFolder())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("credentials", "data-protection.key"));
    names.clear();
    for (const auto& e : fs::directory_iterator(baseFolder() / "credentials"))
        names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre(sha256Hex(kKey)));
}

}  // namespace
}  // namespace bw::bm
