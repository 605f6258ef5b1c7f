#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "VersionFixtures.h"
#include "bmcore/sysinfo/VersionBlock.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace bw::bm::sysinfo;
using namespace bw::test::sysinfo;

namespace {

bw::platform::ProcessOutput run(const char* tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return bw::platform::runProcess(args, false, false);
}

}  // namespace

#ifdef BM_SYSINFO_TOOL
TEST(ToolsTest, VersionblockWritesWhatGetFileVersionReads) {
    const fs::path exe = fileWith("host.exe", kProgram);
    auto run = [](std::vector<std::string> args) { return ::run(BM_VERSIONBLOCK_TOOL, std::move(args)); };
    auto written = run({"write", exe.string(), "--file-version", "27.1.0.312", "--product-version", "27.1"});
    ASSERT_EQ(written.exitCode, 0) << written.output;
    EXPECT_EQ(versionText(exe), "27.1.0.312");
    EXPECT_EQ(readVersionBlock(exe)->get("ProductVersion"), "27.1");

    auto read = run({"read", exe.string()});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_NE(read.output.find("FileVersion=27.1.0.312"), std::string::npos) << read.output;

    // A short version is completed with zeros; a malformed one is refused and changes nothing.
    EXPECT_EQ(run({"write", exe.string(), "--file-version", "5.6", "--beside"}).exitCode, 0);
    EXPECT_NE(run({"write", exe.string(), "--file-version", "5.x"}).exitCode, 0);
    EXPECT_EQ(versionText(exe), "27.1.0.312");
    EXPECT_EQ(run({"remove", exe.string()}).exitCode, 0);
    EXPECT_EQ(bw::test::readFile(exe.string()), kProgram);
    EXPECT_EQ(versionText(exe), "none");
    EXPECT_NE(run({"read", exe.string()}).exitCode, 0);
}

TEST(ToolsTest, SysinfoPrintsEveryQueryAsJson) {
    const fs::path exe = fileWith("versioned.exe", kProgram);
    VersionBlock block;
    block.setFileVersion({3, 1, 4, 15});
    writeVersionBlock(exe, block, VersionBlockPlacement::appended);

    const auto result = run(BM_SYSINFO_TOOL, {"--file-version", exe.string(), "--is-running", BM_SYSINFO_TOOL});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto doc = nlohmann::json::parse(result.output);
    EXPECT_EQ(doc.at("osName"), "Linux");
    EXPECT_EQ(doc.at("osVersion"), getOSVersion().toString());
    const char* names[] = {"Unknown", "x86", "x64", "arm64"};
    EXPECT_EQ(doc.at("architecture"), names[static_cast<int>(getArchitecture())]);
    EXPECT_EQ(doc.at("machineIdentifier"), getMachineIdentifier());
    EXPECT_EQ(doc.at("specialFolders").at("UserHome"), std::getenv("HOME"));
    EXPECT_EQ(doc.at("specialFolders").size(), 8u);
    EXPECT_EQ(doc.at("programFilesFolder"), std::string(std::getenv("BM_SYSTEM_ROOT")) + "/opt");
    EXPECT_EQ(doc.at("fileVersion").at(exe.string()), "3.1.4.15");
    EXPECT_EQ(doc.at("isProcessRunning").at(BM_SYSINFO_TOOL), true) << "the tool sees itself";
    EXPECT_FALSE(doc.at("runningProcesses").empty());
    EXPECT_TRUE(doc.at("proxySettings").is_string());
    EXPECT_TRUE(doc.at("storageMounts").is_array());
    for (const char* key : {"currentFilesystemUser", "isLocalSystem", "isWow64Process", "userLocaleName"})
        EXPECT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(run(BM_SYSINFO_TOOL, {"--bogus"}).exitCode, 2);
    // A process identifier is a 32-bit unsigned number, nothing else.
    for (const char* pid : {"-1", "4294967296", "12abc", ""}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(run(BM_SYSINFO_TOOL, {"--no-processes", "--pid", pid}).exitCode, 2);
    }
}
#endif
