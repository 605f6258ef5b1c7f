// Test entry: gives every test process its own sandbox folder and runs registered child
// functions when started with --bm-test-child=<name>.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace bw::test::detail {
std::filesystem::path& sandboxStorage();
std::map<std::string, ChildMain>& children();
}  // namespace bw::test::detail

namespace {

// Every sandbox this process made, removed at its end when all tests passed.
std::vector<std::filesystem::path>& testMainSandboxes() {
    static std::vector<std::filesystem::path> made;
    return made;
}

void makeSandbox();

void setupSandbox() {
    // A child inherits its parent's sandbox so that both see the same files.
    if (const char* inherited = std::getenv("BM_TEST_SANDBOX"); inherited && *inherited) {
        bw::test::detail::sandboxStorage() = inherited;
        return;
    }
    makeSandbox();
}

// Sets every variable below, also when it is set already: a later sandbox replaces the values of
// an earlier one in place.
void makeSandbox() {
    // Short path under /tmp: socket paths must stay below 108 bytes.
    char tmpl[] = "/tmp/bmt-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    std::filesystem::path root = tmpl;
    bw::test::detail::sandboxStorage() = root;
    testMainSandboxes().push_back(root);
    auto make = [&](const char* var, const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        ::setenv(var, p.c_str(), 1);
    };
    make("HOME", root / "home");
    make("XDG_DATA_HOME", root / "home/.local/share");
    make("XDG_CONFIG_HOME", root / "home/.config");
    make("XDG_CACHE_HOME", root / "home/.cache");
    make("XDG_STATE_HOME", root / "home/.local/state");
    make("BM_SYSTEM_ROOT", root / "sys");
    make("BM_RUNTIME_DIR", root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::unsetenv("XDG_RUNTIME_DIR");
    // No test reaches the machine's own system bus (and its authority); a test starts its own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-system-bus").string()).c_str(), 1);
    // No desktop's session bus: a test that wants one starts its own.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Nor the desktop's GTK theme: the tray's colours follow the test's own settings.
    ::unsetenv("GTK_THEME");
    ::setenv("BM_TEST_SANDBOX", root.c_str(), 1);
    ::setenv("TZ", "UTC", 0);
}

// ctest runs each test in a process of its own; a program that runs several (started by hand, or
// with --gtest_repeat or --gtest_shuffle) gives each after the first a fresh sandbox too, so that no
// test sees the files, settings or sockets another one left.
class SandboxPerTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        if (started_++ > 0) makeSandbox();
    }

private:
    long started_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string childFlag = "--bm-test-child=";
    if (argc >= 2 && std::strncmp(argv[1], childFlag.c_str(), childFlag.size()) == 0) {
        setupSandbox();
        std::string name = argv[1] + childFlag.size();
        auto& reg = bw::test::detail::children();
        auto it = reg.find(name);
        if (it == reg.end()) {
            std::fprintf(stderr, "unknown test child %s\n", name.c_str());
            return 127;
        }
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }

    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();

    setupSandbox();
    ::testing::UnitTest::GetInstance()->listeners().Append(new SandboxPerTest);
    int rc = RUN_ALL_TESTS();
    for (const auto& made : testMainSandboxes()) {
        if (rc == 0 && !std::getenv("BM_KEEP_SANDBOX")) {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        } else {
            std::fprintf(stderr, "test sandbox kept at %s\n", made.c_str());
        }
    }
    return rc;
}
