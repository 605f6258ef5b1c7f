// The installed-products object, from install records written by the installer's own writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CoreAppFixture.h"
#include "TestZip.h"
#include "detector/Products.h"
#include "install/InstallProc3.h"
#include "install/SourceArchive.h"
#include "platform/KnownFolders.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// Installs `components` (id, host-app instance) of one product instance the way the installer
// does: the record named by the instance id is rewritten from its current text.
void writeInstallRecord(const fs::path& database, const fs::path& zip, const std::string& productId,
                        const std::string& instanceId, const std::string& version, const std::string& title,
                        const std::vector<std::pair<std::string, std::string>>& components,
                        const std::vector<std::string>& into) {
    // The manifest names absolute target folders, so they are built from the Program Files folder
    // of the platform layer.
    const std::string programFiles = bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles).string();
    std::string manifest = "<?xml version=\"1.0\"?>\n<Package ProductId=\"" + productId +
                           "\" Type=\"plugin\" InstanceId=\"" + instanceId + "\" Version=\"" + version + "\" Title=\"" +
                           title + "\">\n  <Contents>\n";
    // All the components are listed, including those that are not selected in this call. They
    // share the one "files" folder of the zip as their source.
    for (const auto& [id, host] : components)
        manifest += "    <Component Id=\"" + id + "\" HostId=\"ai\" HostAppInstance=\"" + host +
                    "\">\n      <Directory Name=\"" + programFiles + "/Maker/" + id +
                    "\" Source=\"files\" Owner=\"Root\" Rights=\"755\"/>\n    </Component>\n";
    manifest += "  </Contents>\n</Package>\n";
    install::internal::InstallProc3 proc(manifest, install::openSourceArchive(zip));
    proc.selectComponent(into, {});
    // One group of commands for each selected host instance shows that the selection matched. This
    // ASSERT leaves only the helper, so the caller has to check for a fatal failure itself.
    ASSERT_EQ(proc.getGroupedCommands().size(), into.size());
    const fs::path file = database / proc.instanceId();
    std::optional<std::string> current;
    // The current text is passed on so that a second installation adds to the record. Installing
    // a-1 into h1 and then into h2 leaves one file that names both; without a file the record
    // starts empty.
    if (fs::exists(file)) current = bw::test::readFile(file);
    bw::test::writeFile(file, proc.makeInstallRecord(current));
}

// Holds the package zip, the log and the configuration shared by the tests. Each test prepares the
// database folder first and then makes its own application on that configuration.
class InstalledProductsTest : public ::testing::Test {
protected:
    void SetUp() override {
        zip = bw::test::makeTempDir("package") / "package.zip";
        bw::test::writeZip(
            zip, {bw::test::ZipEntry::unixFile("manifest", "<not read here/>"), bw::test::ZipEntry::folder("files"),
                  bw::test::ZipEntry::unixFile("files/plugin.bin", "plug-in bytes", 0100755)});
    }
    // Taken from the configuration that the application gets too, so both use the same folder.
    // SetUp does not create it, as its absence is one of the cases.
    fs::path database() const { return config->getPath("deployment.database-path"); }

    bw::test::LogCapture log;
    std::shared_ptr<Configuration> config = bw::test::coreAppConfiguration();
    bw::test::MainLoopThread main;
    fs::path zip;
};

TEST_F(InstalledProductsTest, OneMemberPerProductAndHostInstanceTheFirstRecordWinning) {
    fs::create_directories(database());
    // A in two host instances (one record, installed twice); B twice in h1 (b-1 sorts first);
    // C with a component that names no host instance of ours.
    writeInstallRecord(database(), zip, "A", "a-1", "1.2.3", "Tool A", {{"a-1-h1", "h1"}, {"a-1-h2", "h2"}}, {"h1"});
    writeInstallRecord(database(), zip, "A", "a-1", "1.2.3", "Tool A", {{"a-1-h1", "h1"}, {"a-1-h2", "h2"}}, {"h2"});
    // b-2 is written before b-1, so the expected result cannot come from the order of writing: the
    // record whose name sorts first wins.
    writeInstallRecord(database(), zip, "B", "b-2", "2.1", "Tool B next", {{"b-2-h1", "h1"}}, {"h1"});
    writeInstallRecord(database(), zip, "B", "b-1", "2.0", "Tool B", {{"b-1-h1", "h1"}}, {"h1"});
    if (HasFatalFailure()) return;

    FinalCoreApp<test::RecordingCoreApp> app(*config);
    const auto products = app.detectInstalledProductsAsync().get();
    // Versions come out with four parts, so 1.2.3 becomes 1.2.3.0. The record a-1 appears under
    // both h1 and h2, while b-2 with its version 2.1 appears nowhere.
    const auto expected = nlohmann::json::parse(R"({
        "A": {"h1": {"product-instance": {"instanceid": "a-1", "version": "1.2.3.0", "title": "Tool A"}},
              "h2": {"product-instance": {"instanceid": "a-1", "version": "1.2.3.0", "title": "Tool A"}}},
        "B": {"h1": {"product-instance": {"instanceid": "b-1", "version": "2.0.0.0", "title": "Tool B"}}}
    })");
    EXPECT_EQ(products, expected) << products.dump(2);
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
        if (line.rfind("error ", 0) == 0) errors.push_back(line);
    // Exactly one error is allowed. A's two host instances in one record are no conflict; only the
    // second record for B in h1 is.
    EXPECT_EQ(errors,
              std::vector<std::string>{"error [app] Installation database is not in a consistent state: more than "
                                       "one instance of B registered for host app instance h1"});
    // The detection also leaves its result in the application, with one entry for A and one for B.
    EXPECT_EQ(app.installedProducts()->products().size(), 2u);
}

TEST_F(InstalledProductsTest, EmptyFolderGivesAnEmptyObjectAndAMissingOneFailsTheFuture) {
    fs::create_directories(database());
    FinalCoreApp<test::RecordingCoreApp> app(*config);
    // An nlohmann value that nothing was put into is null and would be written as "null", so the
    // empty result must be made an object explicitly.
    const auto empty = app.detectInstalledProductsAsync().get();
    EXPECT_TRUE(empty.is_object());
    EXPECT_EQ(empty.dump(), "{}");

    fs::remove_all(database());
    // The call itself must not throw. The error travels in the future and comes out of get(), with
    // the missing folder as its path.
    auto future = app.detectInstalledProductsAsync();
    try {
        future.get();
        ADD_FAILURE() << "a missing database folder was read";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), database());
    }
}

}  // namespace
}  // namespace bw::bm
