#include "bmcore/sysinfo/bwsysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <map>

namespace fs = boost::filesystem;
using namespace bw::bm::sysinfo;

namespace {
fs::path env(const char* name) { return fs::path(std::getenv(name)); }
}  // namespace

TEST(SystemInfoTest, SpecialFoldersLandInTheSandbox) {
    const fs::path home = env("HOME");
    struct Case {
        int value;
        fs::path expected;
    } cases[] = {
        {1, env("XDG_DATA_HOME")},
        {2, env("BM_SYSTEM_ROOT") / "var/lib"},
        {3, home},
        {4, env("XDG_CONFIG_HOME")},
        {5, env("XDG_CONFIG_HOME")},
        {6, home / "Desktop"},
        {7, home / "Documents"},
        {8, home / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(getSpecialFolderPath(static_cast<SpecialFolder>(c.value)), c.expected);
    }
    for (int bad : {0, 9, -1}) {
        SCOPED_TRACE(bad);
        try {
            getSpecialFolderPath(static_cast<SpecialFolder>(bad));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "No special folder mapping to integral value: " + std::to_string(bad));
        }
    }
}

TEST(SystemInfoTest, OperatingSystemAndProcessorOfThisMachine) {
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    const auto version = getOSVersion();
    EXPECT_EQ(version.count(), 2u);
    const std::string release = name.release;
    EXPECT_EQ(release.rfind(version.toString() + ".", 0), 0u) << release << " vs " << version.toString();

    struct Release {
        const char* text;
        const char* version;
    } releases[] = {{"6.1.0-18-amd64", "6.1"},
                    {"5.15.90.1-microsoft-standard-WSL2", "5.15"},
                    {"4.19", "4.19"},
                    {"6", nullptr},
                    {"6.", nullptr},
                    {"linux", nullptr},
                    {"", nullptr}};
    for (const auto& r : releases) {
        SCOPED_TRACE(r.text);
        const auto v = osVersionFromRelease(r.text);
        EXPECT_EQ(v ? v->toString() : std::string("none"), r.version ? r.version : "none");
    }

    const std::map<std::string, Architecture> machines = {
        {"x86_64", Architecture::X64},    {"i686", Architecture::X86},       {"i386", Architecture::X86},
        {"aarch64", Architecture::Arm64}, {"armv7l", Architecture::Unknown}, {"riscv64", Architecture::Unknown},
        {"i786", Architecture::Unknown},  {"", Architecture::Unknown}};
    for (const auto& [machine, arch] : machines) {
        SCOPED_TRACE(machine);
        EXPECT_EQ(architectureFromMachine(machine), arch);
    }
    EXPECT_EQ(getArchitecture(), architectureFromMachine(name.machine));
    EXPECT_EQ(isWow64Process(), sizeof(void*) == 4 && getArchitecture() != Architecture::X86);
}

TEST(SystemInfoTest, NarrowingIntoCodePages) {
    EXPECT_EQ(narrow(u"", 1252), "");
    EXPECT_EQ(narrow(u"h\u00e9llo \u20ac", CP_UTF8), "h\xC3\xA9llo \xE2\x82\xAC");
    EXPECT_EQ(narrow(u"h\u00e9llo \u20ac", CP_ACP), "h\xC3\xA9llo \xE2\x82\xAC");
    EXPECT_EQ(narrow(u"h\u00e9llo \u20ac \u6f22", 1252), "h\xE9llo \x80 ?");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(narrow(lone, CP_UTF8),
              "a\xEF\xBF\xBD"
              "b");
    try {
        narrow(u"x", 99999);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Narrowing string conversion failed");
    }
}

TEST(SystemInfoTest, ProxyReportNeverShowsCredentials) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    } cases[] = {
        {{}, {"Direct access (no proxy server)."}, {"Proxy Server(s)"}},
        {{{"http_proxy", "http://alice:s3cret@proxy.example:3128/path?token=abc"},
          {"HTTPS_PROXY", "https://bob:pa/ss@w0rd@secure.example:8443"},
          {"no_proxy", "localhost,.internal"}},
         {"http=http://proxy.example:3128", "https=https://secure.example:8443", "localhost;.internal"},
         {"alice", "s3cret", "bob", "pa/ss", "w0rd", "token", "abc", "Direct access"}},
        {{{"http_proxy", "proxy.lan:8080"},
          {"HTTP_PROXY", "upper.lan:1"},
          {"ALL_PROXY", "socks5://u:p@socks.lan:1080"}},
         {"http=proxy.lan:8080", "all=socks5://socks.lan:1080", "(none)"},
         {"upper.lan", "u:p"}},
        {{{"http_proxy", "  "}}, {"Direct access (no proxy server)."}, {}},
        // "://" inside the credentials of a value without a scheme is no scheme.
        {{{"http_proxy", "dave:ab://cd@proxy.lan:8080"}, {"https_proxy", "erin:x://y@z@tls.lan:443/p"}},
         {"http=proxy.lan:8080", "https=tls.lan:443"},
         {"dave", "ab:", "cd@", "erin", "x:", "y@"}},
    };
    for (const auto& c : cases) {
        const std::string report = proxyReport([&](const char* name) -> std::optional<std::string> {
            auto it = c.vars.find(name);
            return it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        SCOPED_TRACE(report);
        for (const auto& s : c.shown) EXPECT_NE(report.find(s), std::string::npos) << s;
        for (const auto& s : c.hidden) EXPECT_EQ(report.find(s), std::string::npos) << s;
    }

    ::setenv("https_proxy", "http://carol:hunter2@real.example:3128", 1);
    const std::string real = getProxySettings();
    ::unsetenv("https_proxy");
    EXPECT_NE(real.find("https=http://real.example:3128"), std::string::npos) << real;
    EXPECT_EQ(real.find("hunter2"), std::string::npos) << real;
}

TEST(SystemInfoTest, MachineIdentifierEncoding) {
    const std::string full = machineIdentifierFor("C:\\", VolumeInformation{0x1234ABCD, "NTFS"});
    const std::string rootOnly = machineIdentifierFor("C:\\", std::nullopt);
    EXPECT_EQ(full.size(), 22u);
    EXPECT_EQ(rootOnly.size(), 6u);
    EXPECT_EQ(full.substr(0, 6), rootOnly);
    // The constants are part of every stored identifier: this value must never change.
    EXPECT_EQ(full, "YAFQ5PPXTBAB38VB33YWVW");
    EXPECT_EQ(full.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_NE(machineIdentifierFor("C:\\", VolumeInformation{0x1234ABCE, "NTFS"}), full);
    EXPECT_NE(machineIdentifierFor("/", VolumeInformation{0x1234ABCD, "ext4"}), full);
}
