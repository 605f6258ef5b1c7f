#include "PackageTestSupport.h"

#include "install/ExecutiveCommit.h"
#include "install/ExecutiveT.h"
#include "platform/KnownFolders.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace bw::test::install {

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string>& payloadFiles() {
    static const std::map<std::string, std::string> files = {
        {"payload/bin/tool", "#!/bin/sh\necho tool\n"},
        {"payload/lib/libx.so", std::string(70000, 'x') + "end"},
        {"payload/share/doc/readme.txt", "Read me.\n"},
        {"extra/config.ini", "[main]\nkey=value\n"},
    };
    return files;
}

}  // namespace

ZipEntry unixFolder(std::string name, std::uint32_t mode) {
    ZipEntry entry = ZipEntry::unixFile(std::move(name) + "/", "", 040000 | mode);
    entry.deflate = false;
    entry.externalAttributes |= 0x10;
    return entry;
}

std::vector<ZipEntry> payloadEntries() {
    return {
        unixFolder("payload", 0755),
        unixFolder("payload/bin", 0755),
        ZipEntry::unixFile("payload/bin/tool", payloadData("payload/bin/tool"), 0100755),
        unixFolder("payload/lib", 0750),
        ZipEntry::unixFile("payload/lib/libx.so", payloadData("payload/lib/libx.so"), 0100644),
        unixFolder("payload/share", 0755),
        unixFolder("payload/share/doc", 0750),
        ZipEntry::unixFile("payload/share/doc/readme.txt", payloadData("payload/share/doc/readme.txt"), 0100640),
        ZipEntry::unixFile("extra/config.ini", payloadData("extra/config.ini"), 0100600),
    };
}

std::string payloadData(const std::string& name) { return payloadFiles().at(name); }

std::shared_ptr<bm::install::ISourceArchive> openPackage(const std::string& manifestEntry) {
    static int count = 0;
    const fs::path path = makeTempDir("package") / ("package" + std::to_string(++count) + ".zip");
    std::vector<ZipEntry> entries{ZipEntry::unixFile("manifest", manifestEntry, 0100644)};
    for (auto& entry : payloadEntries()) entries.push_back(std::move(entry));
    writeZip(path, entries);
    return bm::install::openSourceArchive(path);
}

std::string withPF(std::string text) {
    const std::string pf = platform::knownFolderPath(platform::KnownFolder::ProgramFiles).string();
    for (std::size_t at = text.find(pf); at != std::string::npos; at = text.find(pf, at))
        text.replace(at, pf.size(), "<PF>");
    return text;
}

std::string printedGroups(const Groups& groups) {
    std::ostringstream out;
    for (const auto& group : groups) {
        out << "[" << group->name << "]\n";
        for (const auto& command : group->commands) command->print(out);
    }
    return withPF(out.str());
}

void runAndCommit(const ServiceFolders& folders, std::uint64_t id,
                  const std::function<void(bm::install::exec_commands::ICommandVisitor&)>& work) {
    folders.startTransaction(id);
    {
        bm::install::ExecutiveT executive(*folders.config, id);
        work(executive);
    }
    bm::install::ExecuteCommit(*folders.config, id, {});
}

void runGroups(bm::install::exec_commands::ICommandVisitor& executive, const Groups& groups,
               const bm::install::exec_commands::Command* record) {
    for (const auto& group : groups) group->accept(executive);
    if (record) record->accept(executive);
}

std::string sha256sum(const fs::path& file) {
    std::string out;
    if (runTool({"sha256sum", file.string()}, &out) != 0) throw std::runtime_error("sha256sum failed");
    return out.substr(0, 64);
}

unsigned modeOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + file.string());
    return st.st_mode & 07777;
}

const char* twoInstanceManifest() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Package ProductId="com.example.tool" InstanceId="{tool-1.0}" Version="1.0">
	<Contents>
		<Component Id="tool.h1" HostId="host" HostAppInstance="h1">
			<Directory Name="${ProgramFiles}/Vendor">
				<Directory Name="Tool" Source="payload" UseArchivePermissions="yes">
					<Directory Name="conf" Rights="700">
						<File Source="extra/config.ini"/>
					</Directory>
				</Directory>
			</Directory>
		</Component>
		<Component Id="tool.h2" HostId="host" HostAppInstance="h2">
			<Directory Name="${ProgramFiles}/Vendor">
				<Directory Name="ToolTwo">
					<File Source="payload/bin/tool" Name="bin/tool2" Rights="750"/>
				</Directory>
			</Directory>
		</Component>
	</Contents>
</Package>)";
}

void writeManifestPackage(const std::filesystem::path& path, const std::string& manifest) {
    std::vector<ZipEntry> entries = payloadEntries();
    entries.insert(entries.begin(), ZipEntry::unixFile("manifest", manifest));
    writeZip(path, entries);
}

}  // namespace bw::test::install
