// The detector over records that the install engine's own writer made from package manifests.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProductRecords.h"
#include "TestZip.h"
#include "detector/InstallDetector.h"
#include "install/InstallProc3.h"
#include "install/SourceArchive.h"
#include "platform/KnownFolders.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::detector {
namespace {

namespace fs = std::filesystem;
using install::internal::InstallProc3;
using namespace bw::test::detector;

struct ManifestComponent {
    std::string id;
    std::string hostAppInstance;
};

// A manifest whose `Package` carries `attributes`, with one component per entry, each installing
// the archive's "files" folder into its own folder below Program Files.
std::string manifest(const Attributes& attributes, const std::vector<ManifestComponent>& components) {
    const std::string programFiles = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles).string();
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package" + attributeText(attributes) +
                       ">\n  <Description>kept in the record</Description>\n  <Contents>\n";
    for (const auto& c : components)
        text += "    <Component Id=\"" + c.id + "\" HostId=\"ai\" HostAppInstance=\"" + c.hostAppInstance +
                "\">\n      <Directory Name=\"" + programFiles + "/Maker/" + c.id +
                "\" Source=\"files\" Owner=\"Root\" Rights=\"755\"/>\n    </Component>\n";
    return text + "  </Contents>\n</Package>\n";
}

class Installer {
public:
    explicit Installer(fs::path database) : database_(std::move(database)) {
        const fs::path zip = bw::test::makeTempDir("package") / "package.zip";
        bw::test::writeZip(
            zip, {bw::test::ZipEntry::unixFile("manifest", "<not read here/>"), bw::test::ZipEntry::folder("files"),
                  bw::test::ZipEntry::unixFile("files/plugin.bin", "plug-in bytes", 0100755),
                  bw::test::ZipEntry::unixFile("files/data/readme.txt", "read me")});
        zip_ = zip;
    }

    // Plans the install of `manifestText` into `instances` and rewrites the record file as the
    // installer does: the current text (none when there is no file) in, the new text out, the file
    // named by the manifest's instance id.
    void install(const std::string& manifestText, const std::vector<std::string>& instances) {
        InstallProc3 proc(manifestText, install::openSourceArchive(zip_));
        proc.selectComponent(instances, {});
        const auto groups = proc.getGroupedCommands();
        ASSERT_EQ(groups.size(), instances.size());
        const fs::path recordFile = database_ / proc.instanceId();
        std::optional<std::string> current;
        if (fs::exists(recordFile)) current = bw::test::readFile(recordFile);
        bw::test::writeFile(recordFile, proc.makeInstallRecord(current));
    }

private:
    fs::path database_;
    fs::path zip_;
};

TEST(InstallDetector, ReadsTheRecordsThatTheInstallerWrites) {
    const fs::path database = bw::test::makeTempDir("database");
    Installer installer(database);

    // Product A into h1, then into h2: one record with two components.
    const std::string productA =
        manifest(packageAttributes("A", "a-1", "1.2.3", "Tool A", "plugin"), {{"a-1-h1", "h1"}, {"a-1-h2", "h2"}});
    installer.install(productA, {"h1"});
    installer.install(productA, {"h2"});
    // Product B twice, each instance in its own record.
    installer.install(
        manifest(packageAttributes("B", "b-2", "2.1.0.7", "Tool B next", "application"), {{"b-2-h2", "h2"}}), {"h2"});
    installer.install(
        manifest(packageAttributes("B", "b-1", "2.0", "Tool B", "application"), {{"b-1-h1", "h1"}, {"b-1-h2", "h2"}}),
        {"h1"});
    // The installer needs only ProductId and InstanceId: a package without Title gets a record
    // that the detector skips.
    installer.install(manifest(packageAttributes("C", "c-1", "1.0", "", "plugin", "Title"), {{"c-1-h1", "h1"}}),
                      {"h1"});
    if (HasFatalFailure()) return;

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(database)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a-1", "b-1", "b-2", "c-1"}));

    bw::test::LogCapture log;
    const auto set = InstallDetector(database.string()).Detect();
    ASSERT_TRUE(set);
    EXPECT_EQ(describe(*set), kTreeDescription);
    EXPECT_EQ(dumpOf(*set), kTreeDump);
    EXPECT_NE(log.text().find(std::string("Detector reported product installations:")), std::string::npos);
    EXPECT_NE(log.text().find(std::string("\n// {{{ payload\n") + kTreeDump + "\n// payload }}}"), std::string::npos)
        << log.text();
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
        if (line.rfind("error ", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "error [detector] Required attribute Title not found in a local db file",
                          "error [detector] Error reading localdb file " + (database / "c-1").string() +
                              ": Required attribute not found in a local db file",
                      }));
}

}  // namespace
}  // namespace bw::bm::detector
