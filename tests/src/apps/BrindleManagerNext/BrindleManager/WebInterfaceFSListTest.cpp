// The page's file listing on the running agent, over trees the tests make: depths, order, paths
// given again, bad options, symbolic links in and out of the named folder and back to its own
// ancestors, names that are not UTF-8, and folders the user may not read (a child turned into
// another user, since the tests run as root).
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "WebPageFixture.h"
#include "support/TestSupport.h"

namespace listfs = std::filesystem;

// Lists args[0] as uid and gid 65534: 0 when the walk failed with "permission denied", 1 when it
// did not fail, 2 for another failure, 3 when the identity could not be taken.
BM_TEST_CHILD(fslist_as_nobody) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    try {
        bw::bm::tray_agent::WebInterfaceImpl2::FSListTask({args.at(0)}, -1);
    } catch (const listfs::filesystem_error& e) {
        return e.code() == std::errc::permission_denied ? 0 : 2;
    } catch (...) {
        return 2;
    }
    return 1;
}

namespace bw::test {
namespace {

using nlohmann::json;
using testing::HasSubstr;

struct Listed {
    std::string path;  // below the test's folder ("" for the folder itself)
    std::uint64_t size;
    const char* type;
};

class WebInterfaceFSList : public WebPageTest {
protected:
    void SetUp() override {
        base = makeTempDir("web-fslist");
        writeFile(base / "T/ten.txt", "0123456789");
        writeFile(base / "T/sub/five.txt", "01234");
        writeFile(base / "T/sub/deep/one.txt", "1");
    }

    std::string at(const std::string& relative) const {
        return relative.empty() ? base.string() : (base / relative).string();
    }

    // The listing the page gets for `paths` below the test's folder.
    json list(const std::vector<std::string>& paths, const json& options) {
        json absolute = json::array();
        for (const auto& path : paths) absolute.push_back(at(path));
        return call("FSList", json::array({absolute, options}));
    }

    // The same entries as `expected`, each once, every folder after the entries below it and the
    // given paths' own entries in the given order (a path listed already keeps its place).
    void expectListing(const json& reply, const std::vector<Listed>& expected, const std::vector<std::string>& given) {
        ASSERT_EQ(reply.value("type", ""), "success") << reply.dump();
        const json& entries = reply.at("result");
        std::vector<std::tuple<std::string, std::uint64_t, std::string>> got, want;
        for (const auto& entry : entries) got.emplace_back(entry.at("path"), entry.at("size"), entry.at("type"));
        for (const auto& entry : expected) want.emplace_back(at(entry.path), entry.size, entry.type);
        std::vector<std::string> completion;
        for (const auto& [path, size, type] : got) completion.push_back(path);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        for (std::size_t i = 0; i < completion.size(); ++i)
            for (std::size_t j = i + 1; j < completion.size(); ++j) {
                EXPECT_NE(completion[i], completion[j]);
                EXPECT_NE(completion[j].rfind(completion[i] + "/", 0), 0u)
                    << completion[i] << " before " << completion[j];
            }
        std::size_t last = 0;
        for (std::size_t k = 0; k < given.size(); ++k) {
            const auto& path = given[k];
            // One given again, or below an earlier one, was listed with that one.
            const bool earlier = std::any_of(given.begin(), given.begin() + k, [&](const std::string& before) {
                return path == before || path.rfind(before + "/", 0) == 0;
            });
            if (earlier) continue;
            const auto found = std::find(completion.begin(), completion.end(), at(path));
            if (found == completion.end()) continue;
            const auto index = static_cast<std::size_t>(found - completion.begin());
            EXPECT_GE(index, last) << path;
            last = index;
        }
    }

    listfs::path base;
};

TEST_F(WebInterfaceFSList, DepthsOrderAndRepeatedPaths) {
    startAgent();
    const std::vector<Listed> whole = {{"T/ten.txt", 10, "file"},         {"T/sub/five.txt", 5, "file"},
                                       {"T/sub/deep/one.txt", 1, "file"}, {"T/sub/deep", 1, "directory"},
                                       {"T/sub", 6, "directory"},         {"T", 16, "directory"}};
    const std::vector<Listed> depth0 = {{"T", 0, "directory"}};
    const std::vector<Listed> depth1 = {{"T/ten.txt", 10, "file"}, {"T/sub", 0, "directory"}, {"T", 10, "directory"}};
    const std::vector<Listed> depth2 = {{"T/ten.txt", 10, "file"},
                                        {"T/sub/five.txt", 5, "file"},
                                        {"T/sub/deep", 0, "directory"},
                                        {"T/sub", 5, "directory"},
                                        {"T", 15, "directory"}};
    const std::vector<Listed> subOnly = {{"T/sub/five.txt", 5, "file"},
                                         {"T/sub/deep/one.txt", 1, "file"},
                                         {"T/sub/deep", 1, "directory"},
                                         {"T/sub", 6, "directory"}};
    std::vector<Listed> subThenWhole = subOnly;
    // The folder met after its subfolder was handled counts 0 for it.
    subThenWhole.push_back({"T/ten.txt", 10, "file"});
    subThenWhole.push_back({"T", 10, "directory"});

    struct Row {
        const char* what;
        std::vector<std::string> paths;
        json options;
        std::vector<Listed> listed;
    };
    const std::vector<Row> rows = {
        {"no paths", {}, json::object(), {}},
        {"a file", {"T/ten.txt"}, json::object(), {{"T/ten.txt", 10, "file"}}},
        {"a missing path", {"T/none"}, json::object(), {}},
        {"no max_depth", {"T"}, json::object(), whole},
        {"other options only", {"T"}, {{"depth", 0}}, whole},
        {"max_depth 0", {"T"}, {{"max_depth", 0}}, depth0},
        {"max_depth 1", {"T"}, {{"max_depth", 1}}, depth1},
        {"max_depth 2", {"T"}, {{"max_depth", 2}}, depth2},
        {"max_depth -1", {"T"}, {{"max_depth", -1}}, whole},
        {"max_depth -5", {"T"}, {{"max_depth", -5}}, depth0},
        {"max_depth true", {"T"}, {{"max_depth", true}}, depth1},
        {"max_depth false", {"T"}, {{"max_depth", false}}, depth0},
        {"max_depth 2.9", {"T"}, {{"max_depth", 2.9}}, depth2},
        {"max_depth -1.7", {"T"}, {{"max_depth", -1.7}}, whole},
        {"max_depth at the 32-bit top", {"T"}, {{"max_depth", 2147483647}}, whole},
        {"the same path twice", {"T/sub", "T/sub"}, json::object(), subOnly},
        {"the same path with a doubled separator", {"T/sub", "T//sub"}, json::object(), subOnly},
        {"again below an earlier folder", {"T", "T/sub"}, json::object(), whole},
        {"a folder after its subfolder", {"T/sub", "T"}, json::object(), subThenWhole},
        {"a file, a missing path and a folder",
         {"T/ten.txt", "T/none", "T/sub"},
         json::object(),
         [&] {
             std::vector<Listed> listed = {{"T/ten.txt", 10, "file"}};
             listed.insert(listed.end(), subOnly.begin(), subOnly.end());
             return listed;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectListing(list(row.paths, row.options), row.listed, row.paths);
    }

    struct Bad {
        json options;
        const char* failure;
    };
    const std::vector<Bad> bad = {
        {nullptr, "cannot use value() with null"},
        {json::array(), "cannot use value() with array"},
        {"max_depth", "cannot use value() with string"},
        {{{"max_depth", "2"}}, "type must be number, but is string"},
        {{{"max_depth", nullptr}}, "type must be number, but is null"},
        {{{"max_depth", json::array({1})}}, "type must be number, but is array"},
        {{{"max_depth", 3000000000LL}}, "outside the 32-bit range"},
        {{{"max_depth", -2147483649LL}}, "outside the 32-bit range"},
        {{{"max_depth", 18446744073709551615ULL}}, "outside the 32-bit range"},
        {{{"max_depth", -1e300}}, "outside the 32-bit range"},
    };
    for (const auto& row : bad) {
        EXPECT_THAT(failureText(list({"T"}, row.options)), HasSubstr(row.failure)) << row.options.dump();
    }
}

TEST_F(WebInterfaceFSList, LinksAreFollowedOnlyInsideTheNamedFolderAndNeverIntoTheirOwnAncestors) {
    writeFile(base / "L/real/f.txt", "abc");
    writeFile(base / "O/g.txt", "1234567");
    listfs::create_directory_symlink("real", base / "L/in");
    listfs::create_directory_symlink(base / "O", base / "L/out");
    listfs::create_directory_symlink("..", base / "L/real/up");
    listfs::create_symlink("nowhere", base / "L/dangling");
    listfs::create_symlink(base / "O/g.txt", base / "L/file");
    startAgent();

    const std::vector<Listed> linked = {
        {"L/real/f.txt", 3, "file"}, {"L/real/up", 0, "directory"}, {"L/real", 3, "directory"},
        {"L/in/f.txt", 3, "file"},   {"L/in/up", 0, "directory"},   {"L/in", 3, "directory"},
        {"L/out", 0, "directory"},   {"L/file", 7, "file"},         {"L", 13, "directory"}};
    expectListing(list({"L"}, json::object()), linked, {"L"});
    // A depth limit changes nothing about the links: no folder is entered twice on one descent.
    expectListing(list({"L"}, {{"max_depth", 6}}), linked, {"L"});
    // A link the page names is the folder it names.
    expectListing(list({"L/out"}, json::object()), {{"L/out/g.txt", 7, "file"}, {"L/out", 7, "directory"}}, {"L/out"});
    expectListing(list({"L/dangling"}, json::object()), {}, {});
}

TEST_F(WebInterfaceFSList, ANameThatIsNotUtf8IsLeftOutButCounted) {
    writeFile(base / "U/ok.txt", "ok");
    writeFile(base / "U/bad\xff.txt", "four");
    startAgent();
    expectListing(list({"U"}, json::object()), {{"U/ok.txt", 2, "file"}, {"U", 6, "directory"}}, {"U"});
    EXPECT_TRUE(log.contains("warning [WebUI] A listed name is not valid UTF-8 and is left out: "));
}

// Closing the program waits for the page's requests: a walk stops at the next folder once the
// application closes instead of listing the rest of a large tree.
TEST(WebInterfaceFSListClosing, TheWalkStopsAtTheNextFolderOnceTheApplicationCloses) {
    const auto base = makeTempDir("web-fslist-closing");
    for (const char* folder : {"a/b/c", "d/e", "f"}) listfs::create_directories(base / folder);
    writeFile(base / "a/b/c/x.txt", "x");
    struct Case {
        int closesAfter;  // how many folders may be listed; -1: never closes
        bool fails;
    };
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{3, true}}) {
        SCOPED_TRACE(c.closesAfter);
        int asked = 0;
        const std::function<bool()> closing = [&] { return c.closesAfter >= 0 && asked++ >= c.closesAfter; };
        if (c.fails) {
            EXPECT_EQ(failureOf([&] { bm::tray_agent::WebInterfaceImpl2::FSListTask({base.string()}, -1, closing); }),
                      "The application is closing.");
            EXPECT_EQ(asked, c.closesAfter + 1);
        } else {
            // The folder itself, its six folders and the file.
            EXPECT_EQ(bm::tray_agent::WebInterfaceImpl2::FSListTask({base.string()}, -1, closing).size(), 8u);
            EXPECT_EQ(asked, 0);
        }
    }
}

// As another user: a folder that may not be read fails the whole walk, given directly or met below.
TEST(WebInterfaceFSListRights, AFolderTheUserMayNotReadFailsTheWalk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to turn a child into another user";
    // Outside the sandbox, whose folders the other user cannot pass through.
    char pattern[] = "/tmp/bm-fslist-rights-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const listfs::path root = pattern;
    ::chmod(root.c_str(), 0755);
    writeFile(root / "open/a.txt", "a");
    writeFile(root / "closed/b.txt", "b");
    ::chmod((root / "open").c_str(), 0755);
    ::chmod((root / "open/a.txt").c_str(), 0644);
    ::chmod((root / "closed").c_str(), 0700);

    EXPECT_EQ(waitChild(spawnChild("fslist_as_nobody", {(root / "open").string()})), 1);
    EXPECT_EQ(waitChild(spawnChild("fslist_as_nobody", {(root / "closed").string()})), 0);
    EXPECT_EQ(waitChild(spawnChild("fslist_as_nobody", {root.string()})), 0);
    listfs::remove_all(root);
}

}  // namespace
}  // namespace bw::test
