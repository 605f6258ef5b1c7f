// The install a user makes (cmake --install into a DESTDIR, and the .deb that CPack makes from the
// same rules): exactly the expected files, owned by root and writable by nobody else, the
// deployment service started as its installed socket unit says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "deployment2/Interfaces.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/com/Com.h"
#include "platform/com/Guid.h"
#include "support/TestSupport.h"

namespace bw::test {
namespace {

namespace fs = std::filesystem;

const std::string kInstallProgramFolder = "opt/Brindle Works/Brindle Manager";

std::set<std::string> installExpectedFiles() {
    std::set<std::string> files;
    for (const char* program :
         {"BrindleManager", "BrindleManagerUI", "bm_cef_helper", "BWDeployment2", "bm_file_dialog", "bm_message_box"})
        files.insert(kInstallProgramFolder + "/" + program);
    const auto icon = [&](const std::string& name, std::initializer_list<int> sizes) {
        for (int size : sizes)
            files.insert("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" +
                         name + ".png");
        files.insert("usr/share/icons/hicolor/scalable/apps/" + name + ".svg");
    };
    icon("brindle-manager", {16, 22, 24, 32, 48, 64, 128, 256});
    for (const char* theme : {"dark", "light"})
        for (const char* state : {"", "-updates", "-loggedout"})
            icon(std::string("brindle-manager-tray-") + theme + state, {16, 22, 24, 32, 48});
    files.insert("usr/share/applications/brindle-manager.desktop");
    files.insert("lib/systemd/system/brindle-deployment.service");
    files.insert("lib/systemd/system/brindle-deployment.socket");
    files.insert("usr/share/polkit-1/actions/com.brindleworks.manager.deploy-system.policy");
    return files;
}

int installRun(const std::vector<std::string>& argv, std::string* out,
               const std::map<std::string, std::optional<std::string>>& environment = {}) {
    platform::SpawnOptions options;
    options.argv = argv;
    options.searchPath = true;
    options.environment = environment;
    options.stdinMode = platform::StdioMode::Null;
    options.stdoutMode = platform::StdioMode::Pipe;
    options.stderrToStdout = true;
    auto process = platform::Process::spawn(options);
    *out = process.readAllStdout();
    return process.wait();
}

// "Key=value" of a unit file or desktop entry; the first one.
std::string installKeyOf(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

std::string installUnquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(makeTempDir("destdir") / "root");
        std::string out;
        code_ = installRun({BM_CMAKE_COMMAND, "--install", BM_BUILD_DIR, "--prefix", "/"}, &out,
                           {{"DESTDIR", root_->string()}});
        output_ = new std::string(out);
    }
    static void TearDownTestSuite() {
        delete root_;
        delete output_;
    }
    const fs::path& root() const { return *root_; }

    static fs::path* root_;
    static std::string* output_;
    static int code_;
};

fs::path* Install::root_ = nullptr;
std::string* Install::output_ = nullptr;
int Install::code_ = -1;

TEST_F(Install, LaysOutExactlyTheFilesRootOwnedAndWritableByNobodyElse) {
    ASSERT_EQ(code_, 0) << *output_;
    std::set<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), root()).string();
        struct stat st {};
        ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << relative;
        if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 0u) << relative;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << relative;
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << relative;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0755u) << relative;
            continue;
        }
        ASSERT_TRUE(S_ISREG(st.st_mode)) << relative << " is neither a file nor a folder";
        const bool program = relative.rfind(kInstallProgramFolder + "/", 0) == 0;
        EXPECT_EQ(st.st_mode & 07777, program ? 0755u : 0644u) << relative;
        files.insert(relative);
    }
    EXPECT_EQ(files, installExpectedFiles());
}

TEST_F(Install, TheUnitsTheDesktopEntryAndThePolicyNameWhatIsInstalled) {
    ASSERT_EQ(code_, 0) << *output_;
    const std::string service = readFile(root() / "lib/systemd/system/brindle-deployment.service");
    const std::string program = installUnquoted(installKeyOf(service, "ExecStart"));
    EXPECT_EQ(program, "/" + kInstallProgramFolder + "/BWDeployment2");
    EXPECT_TRUE(fs::is_regular_file(root() / program.substr(1)));

    const std::string entry = readFile(root() / "usr/share/applications/brindle-manager.desktop");
    const std::string core = installUnquoted(installKeyOf(entry, "Exec"));
    EXPECT_EQ(core, "/" + kInstallProgramFolder + "/BrindleManager");
    EXPECT_TRUE(fs::is_regular_file(root() / core.substr(1)));
    EXPECT_TRUE(
        fs::is_regular_file(root() / "usr/share/icons/hicolor/48x48/apps" / (installKeyOf(entry, "Icon") + ".png")));

    pugi::xml_document policy;
    ASSERT_TRUE(policy.load_file(
        (root() / "usr/share/polkit-1/actions/com.brindleworks.manager.deploy-system.policy").c_str()));
    const auto actions = policy.select_nodes("/policyconfig/action");
    ASSERT_EQ(actions.size(), 1u);
    const auto action = actions.first().node();
    EXPECT_STREQ(action.attribute("id").value(), "com.brindleworks.manager.deploy-system");
    EXPECT_STREQ(action.child("defaults").child_value("allow_any"), "no");
    EXPECT_STREQ(action.child("defaults").child_value("allow_inactive"), "no");
    EXPECT_STREQ(action.child("defaults").child_value("allow_active"), "auth_admin_keep");
}

// Makes the .deb in a folder of its own; empty with CPack's output in `log` when it fails.
fs::path installMakeDeb(std::string* log) {
    const fs::path out = makeTempDir("deb");
    // Uncompressed: the test reads the package, nobody downloads it.
    if (installRun({BM_CPACK_COMMAND, "--config", std::string(BM_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B",
                    out.string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none"},
                   log) != 0)
        return {};
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".deb") return entry.path();
    return {};
}

// The package names of a Depends field ("a (>= 1), b | c" gives a, b, c).
std::set<std::string> installDependedOn(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool inName = true;
    for (const char c : field + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty()) names.insert(name.substr(0, name.find(':')));
            name.clear();
            inName = true;
        } else if (c == ' ' || c == '(' || c == '\n') {
            inName = inName && name.empty();
        } else if (inName) {
            name += c;
        }
    }
    return names;
}

// The libraries a program names itself, with the path the loader finds each at; those
// libraries' own packages bring what they need in turn.
std::map<std::string, std::string> installLibrariesOf(const std::string& program, std::string* why) {
    std::string dynamic;
    if (installRun({"readelf", "--dynamic", "--wide", program}, &dynamic) != 0) {
        *why = dynamic;
        return {};
    }
    // "libx.so.1 => /lib/x86_64-linux-gnu/libx.so.1 (0x...)"
    std::string loaded;
    if (installRun({"ldd", program}, &loaded) != 0) {
        *why = loaded;
        return {};
    }
    std::map<std::string, std::string> pathOf;
    std::istringstream lines(loaded);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string soname, arrow, path;
        if (words >> soname >> arrow >> path && arrow == "=>" && path.front() == '/') pathOf[soname] = path;
    }
    std::map<std::string, std::string> libraries;
    const std::string marker = "Shared library: [";
    for (auto at = dynamic.find(marker); at != std::string::npos; at = dynamic.find(marker, at + 1)) {
        const auto begin = at + marker.size();
        const std::string soname = dynamic.substr(begin, dynamic.find(']', begin) - begin);
        libraries[soname] = pathOf.count(soname) ? pathOf[soname] : std::string();
    }
    if (libraries.empty()) *why = "no libraries named:\n" + dynamic;
    return libraries;
}

// One CPack run: making the package reads every program (dpkg-shlibdeps), which is slow.
TEST_F(Install, TheDebianPackageHoldsTheSameFilesAndDependsOnWhatTheyLoad) {
    ASSERT_EQ(code_, 0) << *output_;
    std::string log;
    const fs::path deb = installMakeDeb(&log);
    ASSERT_FALSE(deb.empty()) << log;

    std::string field;
    ASSERT_EQ(installRun({"dpkg-deb", "--field", deb.string(), "Package"}, &field), 0) << field;
    EXPECT_EQ(field, "brindle-manager\n");
    std::string contents;
    ASSERT_EQ(installRun({"dpkg-deb", "--contents", deb.string()}, &contents), 0) << contents;
    std::set<std::string> files;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        // "-rw-r--r-- root/root   1234 2026-01-01 00:00 ./usr/share/..." (the path may hold spaces).
        std::istringstream fields(line);
        std::string mode, owner, size, date, time;
        fields >> mode >> owner >> size >> date >> time;
        std::string path;
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        SCOPED_TRACE(line);
        EXPECT_EQ(owner, "root/root");
        ASSERT_EQ(mode.size(), 10u);
        EXPECT_EQ(mode[5], '-') << "group-writable";
        EXPECT_EQ(mode[8], '-') << "writable by others";
        if (mode[0] == 'd') continue;
        EXPECT_EQ(mode[0], '-');
        ASSERT_EQ(path.rfind("./", 0), 0u);
        files.insert(path.substr(2));
    }
    EXPECT_EQ(files, installExpectedFiles());

    // A clean Debian 12 that installs the package gets every library its programs load.
    std::string dependsField;
    ASSERT_EQ(installRun({"dpkg-deb", "--field", deb.string(), "Depends"}, &dependsField), 0) << dependsField;
    const std::set<std::string> depends = installDependedOn(dependsField);
    for (const char* name : {"chromium", "dbus", "polkitd", "xdg-utils"})
        EXPECT_EQ(depends.count(name), 1u) << name << " is not in " << dependsField;
    std::map<std::string, std::map<std::string, std::string>> librariesOf;  // program: soname, path
    std::vector<std::string> search{"dpkg-query", "--search"};
    for (const auto& entry : fs::directory_iterator(root() / kInstallProgramFolder)) {
        std::string why;
        auto& libraries = librariesOf[entry.path().filename().string()];
        libraries = installLibrariesOf(entry.path().string(), &why);
        ASSERT_FALSE(libraries.empty()) << entry.path() << ": " << why;
        for (const auto& [soname, path] : libraries) {
            ASSERT_FALSE(path.empty()) << entry.path() << ": the loader does not find " << soname;
            // dpkg knows a library by the path its package ships, with or without /usr in front.
            search.push_back(path);
            search.push_back(path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path);
        }
    }
    // "libx1:amd64: /lib/x86_64-linux-gnu/libx.so.1" (several packages separated by commas).
    std::string answer;
    installRun(search, &answer);
    std::map<std::string, std::set<std::string>> packagesOf;  // path, with /usr in front
    std::set<std::string> owners;
    std::istringstream found(answer);
    for (std::string line; std::getline(found, line);) {
        const auto colon = line.find(": /");
        if (colon == std::string::npos) continue;
        std::string path = line.substr(colon + 2);
        if (path.rfind("/usr/", 0) != 0) path = "/usr" + path;
        auto names = installDependedOn(line.substr(0, colon));
        owners.insert(names.begin(), names.end());
        packagesOf[path].merge(names);
    }
    // A dependency may name what the owning package provides ("libboost-regex1.81.0-icu72").
    std::vector<std::string> show{"dpkg-query", "--show", "--showformat=${Package}\t${Provides}\n"};
    show.insert(show.end(), owners.begin(), owners.end());
    std::string provided;
    ASSERT_EQ(installRun(show, &provided), 0) << provided;
    std::map<std::string, std::set<std::string>> namesOf;  // package: itself and what it provides
    std::istringstream provisions(provided);
    for (std::string line; std::getline(provisions, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        auto& names = namesOf[line.substr(0, tab)];
        names = installDependedOn(line.substr(tab + 1));
        names.insert(line.substr(0, tab));
    }
    for (const auto& [program, libraries] : librariesOf) {
        for (const auto& [soname, path] : libraries) {
            SCOPED_TRACE(program + " loads " + soname);
            const auto& packages = packagesOf[path.rfind("/usr/", 0) == 0 ? path : "/usr" + path];
            ASSERT_FALSE(packages.empty()) << "no package holds " << path << ":\n" << answer;
            bool covered = false;
            for (const auto& package : packages)
                for (const auto& name : namesOf[package]) covered = covered || depends.count(name) == 1;
            EXPECT_TRUE(covered) << *packages.begin() << " (" << path << ") is not in " << dependsField;
        }
    }
}

TEST_F(Install, TheInstalledServiceStartsFromItsSocketUnitsSettings) {
    ASSERT_EQ(code_, 0) << *output_;
    const std::string socketUnit = readFile(root() / "lib/systemd/system/brindle-deployment.socket");
    const std::string listen = installKeyOf(socketUnit, "ListenStream");
    const std::string mode = installKeyOf(socketUnit, "SocketMode");
    const std::string clsid = platform::com::toString(bm::deployment2::CLSID_BWDeploymentService2);
    ASSERT_EQ(
        listen, "/run/brindle-manager/" + [&] {
            std::string lower = clsid;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            return lower;
        }());
    // The machine runtime folder of the test's system root is where the unit's path lies.
    const fs::path endpoint = platform::com::classEndpoint(bm::deployment2::CLSID_BWDeploymentService2, true);
    ASSERT_EQ(endpoint, platform::systemRoot() / listen.substr(1));
    fs::create_directories(endpoint.parent_path());
    // Clients look for the service's socket, never start it (what the installer registers).
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::regCreateKeyEx(platform::HKEY_LOCAL_MACHINE, ("Software\\Classes\\CLSID\\" + clsid).c_str(),
                                       platform::KEY_ALL_ACCESS, &key),
              0);
    ASSERT_EQ(platform::regSetValue(key, "LocalService", platform::RegValue::sz("Brindle Works Deployment Service")),
              0);
    platform::regCloseKey(key);

    const std::string program =
        (root() /
         installUnquoted(installKeyOf(readFile(root() / "lib/systemd/system/brindle-deployment.service"), "ExecStart"))
             .substr(1))
            .string();
    platform::SpawnOptions options;
    options.argv = {BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", endpoint.string(), "--mode", mode, "--", program};
    options.stdinMode = platform::StdioMode::Pipe;
    options.stdoutMode = platform::StdioMode::Pipe;
    options.stderrToStdout = true;
    auto manager = platform::Process::spawn(options);
    std::string events;
    // Reads the manager's event lines until `text` is among them (or a minute passes).
    const auto waitForEvent = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (events.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{manager.stdoutFd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(manager.stdoutFd(), buffer, sizeof buffer);
            if (n <= 0) return false;
            events.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(waitForEvent("NOTIFY READY=1")) << events;
    struct stat st {};
    ASSERT_EQ(::stat(endpoint.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, std::stoul(mode, nullptr, 8));

    // A client of this user is served by the service the socket started.
    std::string client;
    EXPECT_EQ(installRun({BM_DEPLOYCLIENT_TOOL, "immediate:5"}, &client), 0) << client;
    EXPECT_THAT(client, testing::HasSubstr("immediate 0x0 50"));

    const std::string stop = "stop\n";
    ASSERT_EQ(::write(manager.stdinFd(), stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
    EXPECT_TRUE(waitForEvent("EXIT 0")) << events;
    EXPECT_EQ(manager.wait(), 0) << events;
}

}  // namespace
}  // namespace bw::test
