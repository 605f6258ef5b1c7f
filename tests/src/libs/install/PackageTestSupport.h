#pragma once
// Packages and install runs shared by the tests of manifest processing and install records: a ZIP
// shaped like a signed package, the printed form of command groups, and a run of groups through
// the executive followed by a commit.
#include "install/ExecCommands.h"
#include "install/SourceArchive.h"

#include "ExecTestSupport.h"
#include "TestZip.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bw::test::install {

using Groups = std::vector<std::unique_ptr<const bm::install::exec_commands::Group>>;

// A folder entry made on Unix with the given mode bits.
ZipEntry unixFolder(std::string name, std::uint32_t mode);

// The payload every package of these tests carries besides its "manifest" entry:
//   payload/bin/tool (0755), payload/lib/ (0750) libx.so (0644), payload/share/doc/readme.txt (0640),
//   extra/config.ini (0600), and the folders with their modes.
std::vector<ZipEntry> payloadEntries();
// The data of the payload entry at `name`.
std::string payloadData(const std::string& name);

// Writes a package whose "manifest" entry holds `manifestEntry` and opens it.
std::shared_ptr<bm::install::ISourceArchive> openPackage(const std::string& manifestEntry = "<Package/>");

// A manifest with components "tool.h1" (host instance "h1": ${ProgramFiles}/Vendor/Tool from the
// payload, with conf/config.ini) and "tool.h2" ("h2": ${ProgramFiles}/Vendor/ToolTwo/bin/tool2),
// InstanceId "{tool-1.0}". ${ProgramFiles}/Vendor must exist.
const char* twoInstanceManifest();
// Writes a package of the payload whose "manifest" entry is `manifest`.
void writeManifestPackage(const std::filesystem::path& path, const std::string& manifest);

// Each group as "[<name>]" and its commands' printed lines, with Program Files shown as "<PF>".
std::string printedGroups(const Groups& groups);
// The text with every occurrence of Program Files' path replaced by "<PF>".
std::string withPF(std::string text);

// Runs `work` with an executive of a new transaction and commits it.
void runAndCommit(const ServiceFolders& folders, std::uint64_t id,
                  const std::function<void(bm::install::exec_commands::ICommandVisitor&)>& work);
// Runs each group in order, then `record` when given.
void runGroups(bm::install::exec_commands::ICommandVisitor& executive, const Groups& groups,
               const bm::install::exec_commands::Command* record = nullptr);

// The output of sha256sum for the file: its 64 hex digits.
std::string sha256sum(const std::filesystem::path& file);
// The file's permission bits.
unsigned modeOf(const std::filesystem::path& file);

}  // namespace bw::test::install
