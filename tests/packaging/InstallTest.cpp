// The install a user makes (cmake --install into a DESTDIR, and the .deb that CPack makes from the
// same rules): exactly the expected files, owned by root and writable by nobody else, the
// deployment service started as its installed socket unit says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/config/Configuration.h"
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
    files.insert("usr/lib/tmpfiles.d/brindle-manager.conf");
    files.insert("usr/share/doc/brindle-manager/copyright");
    files.insert("usr/share/doc/brindle-manager/changelog.gz");
    files.insert("usr/share/lintian/overrides/brindle-manager");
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

// One CPack run: making the package reads every program (dpkg-shlibdeps), which is slow, and so
// does lintian.
TEST_F(Install, TheDebianPackageHoldsTheSameFilesAndScriptsDependsOnWhatTheyLoadAndPassesLintian) {
    ASSERT_EQ(code_, 0) << *output_;
    std::string log;
    const fs::path deb = installMakeDeb(&log);
    ASSERT_FALSE(deb.empty()) << log;

    std::string field;
    ASSERT_EQ(installRun({"dpkg-deb", "--field", deb.string(), "Package"}, &field), 0) << field;
    EXPECT_EQ(field, "brindle-manager\n");
    // The program's own version, and a description beyond its summary line.
    ASSERT_EQ(installRun({"dpkg-deb", "--field", deb.string(), "Version"}, &field), 0) << field;
    EXPECT_EQ(field, bm::Configuration::createDefault()->getString("application.version") + "\n");
    ASSERT_EQ(installRun({"dpkg-deb", "--field", deb.string(), "Description"}, &field), 0) << field;
    EXPECT_GE(std::count(field.begin(), field.end(), '\n'), 3) << field;
    // The maintainer scripts are the package's.
    const fs::path control = makeTempDir("control");
    ASSERT_EQ(installRun({"dpkg-deb", "--control", deb.string(), control.string()}, &log), 0) << log;
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(readFile(control / script), readFile(fs::path(BM_SOURCE_DIR "/packaging/debian") / script)) << script;

    // lintian, Debian's package checker, finds no error and no warning (programs stripped, copyright
    // and changelog where Debian keeps them, the scripts' conventions, ...). This package is
    // uncompressed on purpose: that one tag is not the package's. The spelling of the programs'
    // strings, which gives only notes, is left out: it is half of lintian's time on these programs.
    std::string checked;
    if (installRun({"lintian", "--version"}, &checked) != 0) {
        std::cout << "lintian is not installed (scripts/setup installs it); the package is not checked with it\n";
    } else {
        // Its exit code is 0 without error tags, 1 with them, and other codes when it could not check.
        const int linted = installRun({"lintian", "--tag-display-limit", "0", "--dont-check-part", "binaries/spelling",
                                       "--suppress-tags", "uses-no-compression-for-data-tarball", deb.string()},
                                      &checked);
        EXPECT_EQ(linted, 0) << checked;
        std::vector<std::string> findings;
        std::istringstream checkedLines(checked);
        for (std::string line; std::getline(checkedLines, line);)
            if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings.push_back(line);
        EXPECT_THAT(findings, testing::IsEmpty()) << checked;
    }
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

// The installed service program run by bm-servicemanager in systemd's part: listening on the
// socket unit's path with its mode, the service started on it at once.
class InstallManagedService {
public:
    InstallManagedService(const fs::path& socket, const std::string& mode, const std::string& program,
                          const std::map<std::string, std::optional<std::string>>& environment = {}) {
        platform::SpawnOptions options;
        options.argv = {
            BM_SERVICEMANAGER_TOOL, "--systemd", "--socket", socket.string(), "--mode", mode, "--", program};
        options.environment = environment;
        options.stdinMode = platform::StdioMode::Pipe;
        options.stdoutMode = platform::StdioMode::Pipe;
        options.stderrToStdout = true;
        manager_.emplace(platform::Process::spawn(options));
    }
    ~InstallManagedService() {
        if (!ended_) manager_->killGroup(SIGKILL);
    }

    // Reads the manager's event lines until `text` is among them (or a minute passes).
    bool waitForEvent(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (events_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{manager_->stdoutFd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(manager_->stdoutFd(), buffer, sizeof buffer);
            if (n <= 0) return false;
            events_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // systemd's stop (SIGTERM); the manager's exit code.
    int stop() {
        const std::string line = "stop\n";
        if (::write(manager_->stdinFd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
        waitForEvent("EXIT ");
        ended_ = true;
        return manager_->wait();
    }
    const std::string& events() const { return events_; }

private:
    std::optional<platform::Process> manager_;
    std::string events_;
    bool ended_ = false;
};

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
    InstallManagedService service(endpoint, mode, program);
    ASSERT_TRUE(service.waitForEvent("NOTIFY READY=1")) << service.events();
    struct stat st {};
    ASSERT_EQ(::stat(endpoint.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, std::stoul(mode, nullptr, 8));

    // A client of this user is served by the service the socket started.
    std::string client;
    EXPECT_EQ(installRun({BM_DEPLOYCLIENT_TOOL, "immediate:5"}, &client), 0) << client;
    EXPECT_THAT(client, testing::HasSubstr("immediate 0x0 50"));
    EXPECT_EQ(service.stop(), 0) << service.events();
    EXPECT_THAT(service.events(), testing::HasSubstr("EXIT 0"));
}

// Every entry under `root`, relative to it; folders end in "/".
std::set<std::string> installEntriesUnder(const fs::path& root) {
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const bool folder = it->is_directory() && !it->is_symlink();
        entries.insert(fs::relative(it->path(), root).string() + (folder ? "/" : ""));
    }
    return entries;
}

// A maintainer script of the package as dpkg runs it for a root other than "/".
int installRunScript(const fs::path& control, const fs::path& root, const std::vector<std::string>& arguments,
                     std::string* out) {
    std::vector<std::string> argv{(control / arguments.front()).string()};
    argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
    return installRun(argv, out,
                      {{"DPKG_ROOT", root.string()},
                       {"DPKG_MAINTSCRIPT_PACKAGE", "brindle-manager"},
                       {"DPKG_MAINTSCRIPT_NAME", arguments.front()},
                       {"DPKG_MAINTSCRIPT_ARCH", "amd64"}});
}

// The package in a root of the test's own, as dpkg installs, removes and purges it: the files,
// then the maintainer scripts with DPKG_ROOT. Configured, the root has the runtime folder, the
// class registration (beside the hive's other keys) and the socket unit enabled, and the service
// started from the units serves a client that finds it through that registration; removed, no
// link, registration or runtime folder is left; purged, nothing but empty folders.
TEST_F(Install, ThePackageSetsItselfUpServesAClientAndLeavesNothingWhenPurged) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg runs maintainer scripts as root; this test does too";
    // The files the package holds (the .deb test shows they are the install's) and its scripts.
    const fs::path root = makeTempDir("pkgroot") / "root";
    std::string log;
    ASSERT_EQ(
        installRun({BM_CMAKE_COMMAND, "--install", BM_BUILD_DIR, "--prefix", "/"}, &log, {{"DESTDIR", root.string()}}),
        0)
        << log;
    const fs::path control = BM_SOURCE_DIR "/packaging/debian";
    const std::set<std::string> packaged = installEntriesUnder(root);
    // A key another program keeps in the machine's registry.
    const fs::path hive = root / "var/lib/brindle-manager/registry/HKLM-64.json";
    fs::create_directories(hive.parent_path());
    writeFile(
        hive,
        R"({"keys": {"Software": {"keys": {"Other": {"values": {"Kept": {"type": "REG_SZ", "data": "yes"}}}}}}})");

    ASSERT_EQ(installRunScript(control, root, {"postinst", "configure", ""}, &log), 0) << log;
    struct stat st {};
    ASSERT_EQ(::lstat((root / "run/brindle-manager").c_str(), &st), 0) << log;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string clsid = platform::com::toString(bm::deployment2::CLSID_BWDeploymentService2);
    auto registry = nlohmann::json::parse(readFile(hive));
    auto& classes = registry["keys"]["Software"]["keys"]["Classes"]["keys"]["CLSID"]["keys"];
    ASSERT_TRUE(classes.contains(clsid)) << registry.dump(2);
    EXPECT_EQ(classes[clsid]["values"]["LocalService"],
              nlohmann::json({{"type", "REG_SZ"}, {"data", "Brindle Works Deployment Service"}}));
    EXPECT_EQ(registry["keys"]["Software"]["keys"]["Other"]["values"]["Kept"]["data"], "yes") << registry.dump(2);
    const fs::path wants = root / "etc/systemd/system/sockets.target.wants/brindle-deployment.socket";
    EXPECT_EQ(fs::read_symlink(wants), "/lib/systemd/system/brindle-deployment.socket") << log;

    {
        // Started as the socket unit says, in the package's root: a client of this user finds it
        // by the registration and is served.
        const std::string socketUnit = readFile(root / "lib/systemd/system/brindle-deployment.socket");
        const fs::path endpoint = root / installKeyOf(socketUnit, "ListenStream").substr(1);
        const std::string program =
            (root / installUnquoted(
                        installKeyOf(readFile(root / "lib/systemd/system/brindle-deployment.service"), "ExecStart"))
                        .substr(1))
                .string();
        InstallManagedService service(endpoint, installKeyOf(socketUnit, "SocketMode"), program,
                                      {{"BM_SYSTEM_ROOT", root.string()}});
        ASSERT_TRUE(service.waitForEvent("NOTIFY READY=1")) << service.events();
        std::string client;
        EXPECT_EQ(installRun({BM_DEPLOYCLIENT_TOOL, "immediate:5"}, &client, {{"BM_SYSTEM_ROOT", root.string()}}), 0)
            << client;
        EXPECT_THAT(client, testing::HasSubstr("immediate 0x0 50"));
        EXPECT_EQ(service.stop(), 0) << service.events();
    }

    // Removed as dpkg removes it: prerm, the package's files (and its folders left empty), postrm.
    ASSERT_EQ(installRunScript(control, root, {"prerm", "remove"}, &log), 0) << log;
    for (auto it = packaged.rbegin(); it != packaged.rend(); ++it) {
        std::error_code ec;
        if (it->back() != '/' || fs::is_empty(root / *it, ec)) fs::remove(root / *it, ec);
    }
    ASSERT_EQ(installRunScript(control, root, {"postrm", "remove"}, &log), 0) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(wants))) << "the socket unit is still enabled";
    EXPECT_FALSE(fs::exists(root / "run/brindle-manager"));
    auto left = nlohmann::json::parse(readFile(hive));
    EXPECT_FALSE(left["keys"]["Software"]["keys"].contains("Classes")) << left.dump(2);
    EXPECT_EQ(left["keys"]["Software"]["keys"]["Other"]["values"]["Kept"]["data"], "yes") << left.dump(2);

    // What the service keeps of its deployments goes at purge, with the files its journals parked.
    const fs::path state = root / "var/lib/Brindle Works/Brindle Manager/deployment";
    fs::create_directories(state / "transactions");
    writeFile(state / "deployment.sqlite", "records");
    fs::create_directories(state / "journal_temp");
    writeFile(state / "journal_temp" / "0f3a-91c2-5d7e-b804", "a parked file");
    ASSERT_EQ(installRunScript(control, root, {"postrm", "purge"}, &log), 0) << log;
    EXPECT_FALSE(fs::exists(root / "var/lib/Brindle Works")) << "the service's state outlived the purge";
    fs::remove(hive);
    fs::remove(hive.string() + ".lock");
    std::set<std::string> leftovers;
    for (const std::string& entry : installEntriesUnder(root))
        if (entry.back() != '/') leftovers.insert(entry);
    EXPECT_THAT(leftovers, testing::IsEmpty());
}

// The units as systemd reads them: no error and no warning, the service's program where it says.
TEST_F(Install, SystemdFindsNothingWrongInTheUnits) {
    ASSERT_EQ(code_, 0) << *output_;
    std::string out;
    if (installRun({"systemd-analyze", "--version"}, &out) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): " << out;
    // A root of the installed units and program (linked, not copied) beside the targets the units
    // name, which systemd looks for in the root it is given.
    const fs::path scratch = makeTempDir("verify");
    const fs::path units = "lib/systemd/system";
    const std::string program = "/" + kInstallProgramFolder + "/BWDeployment2";
    fs::create_directories(scratch / units);
    fs::create_directories(scratch / fs::path(program.substr(1)).parent_path());
    fs::create_hard_link(root() / program.substr(1), scratch / program.substr(1));
    for (const char* unit : {"brindle-deployment.socket", "brindle-deployment.service"})
        fs::copy_file(root() / units / unit, scratch / units / unit);
    for (const auto& entry : fs::directory_iterator("/" / units))
        if (entry.path().extension() == ".target")
            fs::copy_file(entry.path(), scratch / units / entry.path().filename());
    const int code =
        installRun({"systemd-analyze", "verify", "--man=no", "--root=" + scratch.string(),
                    "/lib/systemd/system/brindle-deployment.socket", "/lib/systemd/system/brindle-deployment.service"},
                   &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace bw::test
