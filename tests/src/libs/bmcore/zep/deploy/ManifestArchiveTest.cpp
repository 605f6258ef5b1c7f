// Manifests and archives of a fixture tree: digests against sha256sum, exact sizes, folder chains,
// archive listings against tar, and the archive's life under the journal.
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/Hash.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using bw::bm::transactional::Journal;
using bw::bm::zep::BundleDeploymentImpl;
using bw::bm::zep::DiscoveryFlags;
using bw::bm::zep::Emitter;
using bw::bm::zep::Event;
using bw::bm::zep::EventSource;
using bw::bm::zep::FileOwner;
using bw::bm::zep::FilePermissions;
using bw::bm::zep::InstallationEnvironment;
using bw::bm::zep::Manifest;
using bw::bm::zep::ManifestSourceEntries;
using bw::bm::zep::PatternDstSrcEntry;
using bw::bm::zep::PatternSingular;
using bw::bm::zep::Progress;

namespace {

// Runs the external sha256sum tool, so expected digests don't come from the code under test. The
// tool prints 64 hex digits followed by the file name, and the cut keeps just the digits. A
// failing tool is recorded as a test failure but doesn't stop the caller.
std::string sha256sumOf(const fs::path& p) {
    std::string out;
    EXPECT_EQ(bw::test::runTool({"sha256sum", p.string()}, &out), 0);
    return out.substr(0, 64);
}

// Builds a small source tree and the entries that map it to destinations. Members are initialised
// in declaration order, so base must stay above src.
struct ManifestFixture {
    fs::path base = bw::test::makeTempDir("manifest");
    fs::path src = base / "src";
    InstallationEnvironment env;
    ManifestSourceEntries entries;
    std::vector<Progress> events;

    ManifestFixture() {
        env.variables["app"].value = (base / "app").string();
        bw::test::writeFile(src / "top.txt", "top level");
        bw::test::writeFile(src / "empty.bin", "");
        std::string big(200000, '\0');
        // Contents repeat every 251 bytes: i = 35 gives 245, and i = 36 gives 252 % 251 = 1. As
        // 251 is prime, the pattern never lines up with power-of-two blocks, so a block read twice
        // or out of order changes the digest.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
        bw::test::writeFile(src / "big.bin", big);
        ::chmod((src / "top.txt").c_str(), 0640);
        // The only entry that asks for the source's mode. The chmod above fixes that mode, so the
        // expected 0640 doesn't depend on the umask.
        entries[PatternSingular("${app}/top.txt")] = {src / "top.txt", DiscoveryFlags::takeSourcePermissions};
        entries[PatternSingular("${app}/a/b/deep.bin")] = {src / "big.bin", {}};
        entries[PatternSingular("${app}/a/empty.bin")] = {src / "empty.bin", {}};
        // A second destination for big.bin: four entries come from three source files, and each
        // must get its own manifest record.
        entries[PatternSingular("${app}/a/b/same-source.bin")] = {src / "big.bin", {}};
    }

    // The callback captures this, so the fixture must outlive the returned deployment and stay
    // where it is. Tests declare the fixture first, which destroys it last.
    BundleDeploymentImpl deployment(const std::string& name = "1") {
        fs::create_directories(base / "journals");
        return BundleDeploymentImpl(Journal(name, base / "journals"),
                                    Emitter(std::make_shared<EventSource>("A:x", "Make"),
                                            [this](Event<Progress> e) {
                                                events.push_back(e.value);
                                                return true;
                                            }),
                                    "");
    }
};

}  // namespace

// One Hash object serves all three contents. State left over from "abc" would spoil the digest of
// the 300000-byte file that follows.
TEST(Hash, DigestsMatchSha256sumAndResetAfterFinalise) {
    const fs::path dir = bw::test::makeTempDir("hash");
    bw::bm::zep::Hash hash("sha256");
    for (const std::string& content : {std::string(), std::string("abc"), std::string(300000, 'x')}) {
        bw::test::writeFile(dir / "f", content);
        const auto digest = bw::bm::zep::hashFile(hash, dir / "f");
        EXPECT_EQ(digest.size, content.size());
        EXPECT_EQ(digest.hash, sha256sumOf(dir / "f"));
    }
    EXPECT_EQ(bw::test::failureOf([] { bw::bm::zep::Hash h("no-such-digest"); }), "Unable to init hash.");
    EXPECT_EQ(bw::test::failureOf([&] { bw::bm::zep::hashFile(hash, dir / "missing"); }),
              "Unable to read entire source file.");
}

TEST(CreateManifest, HashesSizesPermissionsAndFolderChains) {
    ManifestFixture f;
    auto d = f.deployment();
    const Manifest m = d.createManifest(f.env, f.entries);
    // Fatal on a wrong count, because the lookups with at() below would throw on a missing entry.
    ASSERT_EQ(m.files.size(), 4u);
    for (const auto& [pattern, entry] : f.entries) {
        SCOPED_TRACE(pattern.text());
        const auto& file = m.files.at(pattern);
        EXPECT_EQ(file.hash, sha256sumOf(entry.value));
        EXPECT_EQ(file.size, fs::file_size(entry.value));
    }
    EXPECT_EQ(m.files.at(PatternSingular("${app}/top.txt")).permissions.access, 0640u);
    // An entry with empty flags carries default permissions, not the source's.
    EXPECT_EQ(m.files.at(PatternSingular("${app}/a/empty.bin")).permissions, FilePermissions{});
    std::vector<std::string> folders;
    for (const auto& [pattern, permissions] : m.directories) {
        folders.push_back(pattern.text());
        EXPECT_EQ(permissions, FilePermissions{});
    }
    // Folders come from the destination patterns: "${app}/a/b/deep.bin" yields "${app}/a" and
    // "${app}/a/b". Each appears once although several files share it, parents precede children,
    // and "${app}" itself is left out.
    EXPECT_EQ(folders, (std::vector<std::string>{"${app}/a", "${app}/a/b"}));
    EXPECT_EQ(f.events.front(), (Progress{"Prepare", 0, 4}));
    EXPECT_EQ(f.events.back(), (Progress{"Prepare", 4, 4}));
    // One event at 0 of 4 plus one for each of four entries makes five. The vector keeps growing,
    // so a second run on this fixture would break the count.
    EXPECT_EQ(f.events.size(), 5u);
}

// Each case adds one bad entry to an otherwise valid fixture, then expects both createManifest and
// createArchive to fail with the same text.
TEST(CreateManifest, RefusedSources) {
    struct Case {
        const char* name;
        std::function<void(ManifestFixture&)> setUp;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing",
         [](ManifestFixture& f) {
             f.entries[PatternSingular("${app}/x")] = {f.src / "nope", {}};
         },
         "Resolved path isnt a file. "},
        {"folder",
         [](ManifestFixture& f) {
             f.entries[PatternSingular("${app}/x")] = {f.src, {}};
         },
         "Resolved path isnt a file. "},
        {"symbolic link",
         [](ManifestFixture& f) {
             // The link's target is a regular file, so a check that follows links would accept it.
             fs::create_symlink(f.src / "top.txt", f.src / "link");
             f.entries[PatternSingular("${app}/x")] = {f.src / "link", {}};
         },
         "Resolved path isnt a file. "},
        {"file then folder of the same name",
         [](ManifestFixture& f) {
             // deep.bin is already a file entry, and this destination needs the same path as a
             // folder.
             f.entries[PatternSingular("${app}/a/b/deep.bin/inner")] = {f.src / "top.txt", {}};
         },
         "Unable to add directory to manifest: ${app}/a/b/deep.bin"},
        {"a file where another file's folder goes",
         [](ManifestFixture& f) {
             // The reverse clash: "${app}/a" becomes a file while three fixture entries need it as
             // a folder.
             f.entries[PatternSingular("${app}/a")] = {f.src / "top.txt", {}};
         },
         "Unable to add directory to manifest: ${app}/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestFixture f;
        c.setUp(f);
        auto d = f.deployment();
        // The streamed call runs only if the expectation fails, so createManifest normally
        // executes once.
        EXPECT_NE(bw::test::failureOf([&] { d.createManifest(f.env, f.entries); }).find(c.error), std::string::npos)
            << bw::test::failureOf([&] { d.createManifest(f.env, f.entries); });
        // The fixture never creates tmp, and is_empty throws on a missing path, so createArchive
        // must have made the folder before failing.
        const std::string archiveError =
            bw::test::failureOf([&] { d.createArchive(f.env, f.entries, f.base / "tmp"); });
        EXPECT_NE(archiveError.find(c.error), std::string::npos) << archiveError;
        // A failure mid-archive deletes the archive at once.
        EXPECT_TRUE(fs::is_empty(f.base / "tmp"));
        // Comes after the emptiness check, so the cleanup seen there can't be the rollback's work.
        d.rollback();
    }
}

TEST(CreateArchive, ListsExactlyThePatternsAndMatchesTheManifest) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ManifestFixture f;
        auto d = f.deployment();
        // Neither tmp nor nested exists yet; createArchive has to create both levels.
        const auto [manifest, archive] = d.createArchive(f.env, f.entries, f.base / "tmp" / "nested");
        EXPECT_EQ(archive.parent_path(), f.base / "tmp" / "nested");
        EXPECT_EQ(archive.filename().string().size(), 19u);
        std::string listing;
        ASSERT_EQ(bw::test::runTool({"tar", "-tJf", archive.string()}, &listing), 0);
        std::string expected;
        // Members are named by the unexpanded pattern and must follow the order of the entries
        // map. Comparing the whole listing also rules out separate folder members.
        for (const auto& [pattern, entry] : f.entries) expected += pattern.text() + "\n";
        EXPECT_EQ(listing, expected);
        // The archive's bytes are the sources' bytes, and the manifest describes them.
        const fs::path out = f.base / "out";
        // tar -C needs an existing folder. Extraction then creates a folder literally named
        // "${app}" beneath it.
        fs::create_directories(out);
        ASSERT_EQ(bw::test::runTool({"tar", "-xJf", archive.string(), "-C", out.string()}), 0);
        for (const auto& [pattern, entry] : f.entries) {
            EXPECT_EQ(bw::test::readFile(out / pattern.text()), bw::test::readFile(entry.value));
            EXPECT_EQ(manifest.files.at(pattern).hash, sha256sumOf(entry.value));
            EXPECT_EQ(manifest.files.at(pattern).size, fs::file_size(entry.value));
        }
        // A separate manifest run over the same entries must agree with the one built while
        // archiving, folders included.
        const Manifest described = d.createManifest(f.env, f.entries);
        EXPECT_EQ(manifest.files, described.files);
        EXPECT_EQ(manifest.directories, described.directories);
        // Commit and rollback both remove the archive, so everything that reads it has to come
        // before this point.
        if (commit) {
            d.commit();
        } else {
            d.rollback();
        }
        EXPECT_FALSE(fs::exists(archive));
    }
}
