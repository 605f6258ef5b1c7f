// Planning an install from a package manifest: the commands of each selected component, what they
// install once run and committed, the manifest's features, and every refusal before any command.
#include "install/ByteProgress.h"
#include "install/ExecCommands.h"
#include "install/InstallException.h"
#include "install/InstallPaths.h"
#include "install/InstallProc3.h"

#include "ExecTestSupport.h"
#include "PackageTestSupport.h"
#include "platform/KnownFolders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace bw::test::install;
using bw::bm::install::ByteProgress;
using bw::bm::install::exec_commands::ModifyTextFile;
using bw::bm::install::internal::InstallProc3;
using bw::test::failureOf;
using bw::test::readFile;
namespace fs = std::filesystem;
namespace platform = bw::platform;

// The value given to the manifests' PF variable. Expected texts write it as <PF>, since the real
// path depends on the machine and the sandbox.
std::string programFiles() { return platform::knownFolderPath(platform::KnownFolder::ProgramFiles).string(); }

// A manifest whose Contents holds `components`; `outside` follows Contents inside Package.
std::string manifestWith(const std::string& components, const std::string& outside = "") {
    // Components in `outside` cannot be selected as part of Contents but can still be the target
    // of a ComponentRef, which is how the reference tests supply their targets.
    return R"(<Package ProductId="p" InstanceId="i"><Contents>)" + components + "</Contents>" + outside + "</Package>";
}

// The default id appears as the heading "[c]" of the expected plans, and the default instance is
// the "h1" that most rows select.
std::string component(const std::string& body, const std::string& id = "c", const std::string& instance = "h1") {
    return R"(<Component Id=")" + id + R"(" HostId="x" HostAppInstance=")" + instance + R"(">)" + body + "</Component>";
}

// A chain of references of the given depth below one top-level folder.
std::string referenceChain(int depth) {
    std::string outside;
    for (int i = 1; i <= depth; ++i) {
        // Each component refers to the next and the last one has an empty body: depth 2 gives r1
        // to r2 and ends there. The number of components is therefore the depth of nesting.
        const std::string next = i < depth ? R"(<ComponentRef RefId="r)" + std::to_string(i + 1) + R"("/>)" : "";
        outside += component(next, "r" + std::to_string(i), "none");
    }
    // The referenced components hold no folders, so the whole chain adds no command and the plan
    // is the top-level folder alone.
    return manifestWith(component(R"(<Directory Name="${PF}/Deep"><ComponentRef RefId="r1"/></Directory>)"), outside);
}

// Folders nested `depth` deep below one top-level folder.
std::string nestedFolders(int depth) {
    std::string body;
    // All folders may share one name because each lies inside the one before: depth 2 gives
    // Nest/d/d.
    for (int i = 0; i < depth; ++i) body += R"(<Directory Name="d">)";
    for (int i = 0; i < depth; ++i) body += "</Directory>";
    return manifestWith(component(R"(<Directory Name="${PF}/Nest">)" + body + "</Directory>"));
}

// The commands of nestedFolders(depth).
std::string nestedFoldersPlan(int depth) {
    // The top-level folder is a SETDIR and each level below adds one MKDIR with the path so far,
    // so depth 2 ends with "<PF>/Nest/d" and "<PF>/Nest/d/d".
    std::string plan = "[c]\nSETDIR: \"<PF>/Nest\" |Root:755\n";
    std::string path = "<PF>/Nest";
    for (int i = 0; i < depth; ++i) {
        path += "/d";
        plan += "MKDIR: \"" + path + "\" |Root:755\n";
    }
    return plan;
}

// References `levels` deep where every component refers to the next one twice: no cycle, but the
// work doubles with each level.
std::string referenceFanOut(int levels) {
    std::string outside;
    for (int i = 1; i <= levels; ++i) {
        // With n levels, r1 is expanded once, r2 twice, r3 four times, together 2^n - 1. Sixteen
        // levels make 65535 expansions, over the limit of 10000, while the nesting stays well
        // below the limit of 64. So only the limit on the count can stop it.
        const std::string ref = R"(<ComponentRef RefId="r)" + std::to_string(i + 1) + R"("/>)";
        outside += component(i < levels ? ref + ref : "", "r" + std::to_string(i), "none");
    }
    return manifestWith(component(R"(<Directory Name="${PF}/Fan"><ComponentRef RefId="r1"/></Directory>)"), outside);
}

// <Variable> elements V00 = "ab", V01 = "${V00}${V00}", ... `count` of them, each repeating the
// one before twice (V19 holds exactly 1 MiB), then `copies` more, C1, C2, ..., each "${V19}".
std::string doublingVariables(int count, int copies = 0) {
    std::string body;
    for (int i = 0; i < count; ++i) {
        // The number is padded to two digits to match the names defined on the next line; for i =
        // 10 the one before is 9, hence the test i <= 10 here and i < 10 there. For i = 0 this
        // name is nonsense, but it is not used.
        const std::string previous = "${V" + std::string(i <= 10 ? "0" : "") + std::to_string(i - 1) + "}";
        body += R"(<Variable Name="V)" + std::string(i < 10 ? "0" : "") + std::to_string(i) + R"(" Value=")" +
                (i == 0 ? std::string("ab") : previous + previous) + R"("/>)";
    }
    // Needs a `count` of at least 20, or V19 is undefined. V00 to V19 together hold 2 + 4 + ... +
    // 1048576 = 2097150 bytes. Six copies bring that to 8388606, two bytes below the limit of
    // 8388608, so C7 is the one refused.
    for (int i = 1; i <= copies; ++i) body += R"(<Variable Name="C)" + std::to_string(i) + R"(" Value="${V19}"/>)";
    return body;
}

// `count` folders, each named by V18 of doublingVariables (512 KiB) and a number.
std::string usesOfV18(int count) {
    std::string body;
    // The number keeps the folder names apart. V00 to V18 hold 1048574 bytes, which leaves room
    // for at most fourteen uses of 524288 bytes below 8388608; forty are well past it although no
    // new variable is defined.
    for (int i = 0; i < count; ++i) body += R"(<Directory Name="${V18})" + std::to_string(i) + R"("/>)";
    return body;
}

// The first component copies an archive folder with the archive's permissions and adds a folder
// with rights of its own. The second uses backslashes and a trailing separator in its folder name,
// and installs an archive file that the first one installs too, under another name and with other
// rights.
const char* kMainManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<Package ProductId="com.example.tool" InstanceId="{tool-1.0}" Version="1.0">
	<Contents>
		<Component Id="tool.h1" HostId="host" HostAppInstance="h1">
			<Variable Name="Base" Value="${ProgramFiles}/Tool"/>
			<Directory Name="${Base}" Source="payload" UseArchivePermissions="yes">
				<Directory Name="conf" Rights="700" Owner="User" FileOwner="User" FileRights="600">
					<File Source="extra/config.ini"/>
				</Directory>
			</Directory>
		</Component>
		<Component Id="tool.h2" HostId="host" HostAppInstance="h2">
			<Directory Name="${ProgramFiles}\ToolTwo\">
				<File Source="payload/bin/tool" Name="bin/tool2" Rights="750"/>
			</Directory>
		</Component>
	</Contents>
</Package>)";

// Follows one manifest all the way: the planned commands, the files and modes on disk after the
// commit, and the stored record. Each stage is checked against its own expectation, so a failure
// shows where the chain broke.
TEST(InstallManifest, TwoInstancesArePlannedInstalledAndRecordedAsTheArchiveHoldsThem) {
    ServiceFolders folders;
    const fs::path pf = folders.programFiles;
    InstallProc3 proc(kMainManifest, openPackage(kMainManifest));
    EXPECT_EQ(proc.productId(), "com.example.tool");
    EXPECT_EQ(proc.instanceId(), "{tool-1.0}");
    // The manifest does not define ProgramFiles; the caller passes its value in here, and the
    // variable Base is built from it.
    proc.selectComponent({"h1", "h2"}, {{"ProgramFiles", pf.string()}});
    const Groups groups = proc.getGroupedCommands();
    // The archive folder's contents are planned before the elements nested in the <Directory>, so
    // conf comes last. The 750 of lib and the 640 of readme.txt are the archive's own. config.ini
    // names no rights and takes User and 600 from the folder around it. ToolTwo/bin exists only
    // through the name "bin/tool2": it gets the default 755, while the file gets its own 750.
    EXPECT_EQ(printedGroups(groups), R"([tool.h1]
SETDIR: "<PF>/Tool" |Root:755
MKDIR: "<PF>/Tool/bin" |Root:755
FILE: "<PF>/Tool/bin/tool" |Root:755 Size: 20
MKDIR: "<PF>/Tool/lib" |Root:750
FILE: "<PF>/Tool/lib/libx.so" |Root:644 Size: 70003
MKDIR: "<PF>/Tool/share" |Root:755
MKDIR: "<PF>/Tool/share/doc" |Root:750
FILE: "<PF>/Tool/share/doc/readme.txt" |Root:640 Size: 9
MKDIR: "<PF>/Tool/conf" |User:700
FILE: "<PF>/Tool/conf/config.ini" |User:600 Size: 17
[tool.h2]
SETDIR: "<PF>/ToolTwo" |Root:755
MKDIR: "<PF>/ToolTwo/bin" |Root:755
FILE: "<PF>/ToolTwo/bin/tool2" |Root:750 Size: 20
)");

    const fs::path database = folders.config->getPath("deployment.database-path");
    // The folder for the record must exist before the run; the planned commands only make folders
    // below Program Files.
    fs::create_directories(database);
    // The record's file name is the instance id itself, which is why an id must be a plain file
    // name.
    const fs::path recordPath = database / proc.instanceId();
    // The function refers to `proc` and is called when the command runs, so `proc` has to live
    // until the run below is over.
    const ModifyTextFile record(recordPath, [&](const auto& current) { return proc.makeInstallRecord(current); });
    runAndCommit(folders, 7, [&](auto& executive) { runGroups(executive, groups, &record); });

    struct Installed {
        const char* path;
        const char* entry;
        unsigned mode;
    };
    // The archive entry payload/bin/tool appears twice, with modes 0755 and 0750, which shows that
    // the mode belongs to the planned file and not to the entry.
    const Installed installed[] = {
        {"Tool/bin/tool", "payload/bin/tool", 0755},
        {"Tool/lib/libx.so", "payload/lib/libx.so", 0644},
        {"Tool/share/doc/readme.txt", "payload/share/doc/readme.txt", 0640},
        {"Tool/conf/config.ini", "extra/config.ini", 0600},
        {"ToolTwo/bin/tool2", "payload/bin/tool", 0750},
    };
    for (const auto& file : installed) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(readFile(pf / file.path), payloadData(file.entry));
        EXPECT_EQ(modeOf(pf / file.path), file.mode);
    }
    const std::pair<const char*, unsigned> folderModes[] = {
        {"Tool", 0755}, {"Tool/lib", 0750}, {"Tool/share/doc", 0750}, {"Tool/conf", 0700}};
    for (const auto& [folder, mode] : folderModes) EXPECT_EQ(modeOf(pf / folder), mode) << folder;

    // Hashes the installed file on disk, so the record is compared with what was really written
    // and not with what the plan intended.
    auto hash = [&](const char* path) { return sha256sum(pf / path); };
    // The record holds the outcome and not the manifest's text. Variables are resolved and leave
    // no element, archive folders and the implied bin are written out as nested elements, and
    // owner and rights stand on each one. Source keeps the path in the archive, with backslashes,
    // so a file can be traced back although its installed name differs.
    const std::string expectedRecord = R"(<?xml version="1.0"?>
<Package ProductId="com.example.tool" InstanceId="{tool-1.0}" Version="1.0">
	<Contents>
		<Component Id="tool.h1" HostId="host" HostAppInstance="h1">
			<Directory Name="<PF>/Tool" Owner="Root" Rights="755">
				<Directory Name="bin" Owner="Root" Rights="755">
					<File Name="tool" Owner="Root" Rights="755" Source="payload\bin\tool" Hash=")" +
                                       hash("Tool/bin/tool") + R"(" />
				</Directory>
				<Directory Name="lib" Owner="Root" Rights="750">
					<File Name="libx.so" Owner="Root" Rights="644" Source="payload\lib\libx.so" Hash=")" +
                                       hash("Tool/lib/libx.so") + R"(" />
				</Directory>
				<Directory Name="share" Owner="Root" Rights="755">
					<Directory Name="doc" Owner="Root" Rights="750">
						<File Name="readme.txt" Owner="Root" Rights="640" Source="payload\share\doc\readme.txt" Hash=")" +
                                       hash("Tool/share/doc/readme.txt") + R"(" />
					</Directory>
				</Directory>
				<Directory Name="conf" Owner="User" Rights="700">
					<File Name="config.ini" Owner="User" Rights="600" Source="extra\config.ini" Hash=")" +
                                       hash("Tool/conf/config.ini") + R"(" />
				</Directory>
			</Directory>
		</Component>
		<Component Id="tool.h2" HostId="host" HostAppInstance="h2">
			<Directory Name="<PF>/ToolTwo" Owner="Root" Rights="755">
				<Directory Name="bin" Owner="Root" Rights="755">
					<File Name="tool2" Owner="Root" Rights="750" Source="payload\bin\tool" Hash=")" +
                                       hash("ToolTwo/bin/tool2") + R"(" />
				</Directory>
			</Directory>
		</Component>
	</Contents>
</Package>
)";
    // The record holds the real Program Files path; it is replaced by <PF> before the comparison.
    EXPECT_EQ(withPF(readFile(recordPath)), expectedRecord);
}

// Each row plans one manifest and compares the whole printed plan, so an extra command fails just
// like a missing one. The rows with 64 references and 500 folders stay inside limits that the test
// of refusals oversteps.
TEST(InstallManifest, FeaturesGiveTheExpectedCommands) {
    struct Row {
        const char* label;
        std::string manifest;
        std::vector<std::string> instances;
        // Order counts: parents before their contents, and the groups in the order of the selected
        // instances.
        std::string expected;
    };
    // Rights lose the write bits of group and others and the special bits: 777 becomes 755, 666
    // becomes 644 and 7777 becomes 755. A folder's Name is expanded before its own variables are
    // read: "${PF}/${X}" still sees "outer", the folders inside see "inner", so Y is "inner-y",
    // and the sibling sees "outer" again. Where three top-level elements name one folder, the 750
    // given by the second replaces the default, and the third, which gives no rights, leaves it at
    // 750.
    const Row rows[] = {
        {"a reference to a component outside Contents, with the reference's own variables",
         manifestWith(component(R"(<Directory Name="${PF}/App"><ComponentRef RefId="shared">)"
                                R"(<Variable Name="Sub" Value="libs"/></ComponentRef></Directory>)"),
                      "<Library>" +
                          component(R"(<Variable Name="Leaf" Value="${Sub}-x"/><Directory Name="${Leaf}">)"
                                    R"(<File Source="payload/lib/libx.so"/></Directory>)",
                                    "shared", "h1") +
                          "</Library>"),
         {"h1"},
         R"([c]
SETDIR: "<PF>/App" |Root:755
MKDIR: "<PF>/App/libs-x" |Root:755
FILE: "<PF>/App/libs-x/libx.so" |Root:644 Size: 70003
)"},
        {"scopes: descendants and references see a folder's variables, its siblings and own Name do not",
         manifestWith(component(R"(<Variable Name="X" Value="outer"/>
                 <Directory Name="${PF}/${X}"><Variable Name="X" Value="inner"/><Variable Name="Y" Value="${X}-y"/>
                   <Directory Name="${X}"><Directory Name="${Y}"/></Directory><ComponentRef RefId="ref"/></Directory>
                 <Directory Name="${PF}/${X}-sibling"/>)"),
                      component(R"(<Directory Name="ref-${X}"/>)", "ref", "none")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/outer" |Root:755
MKDIR: "<PF>/outer/inner" |Root:755
MKDIR: "<PF>/outer/inner/inner-y" |Root:755
MKDIR: "<PF>/outer/ref-inner" |Root:755
SETDIR: "<PF>/outer-sibling" |Root:755
)"},
        {"Source with a two-element Name, Source without Name, Source naming a file",
         manifestWith(component(R"(<Directory Name="${PF}/App">
                 <Directory Name="docs/more" Source="payload/share" Owner="User" Rights="700"/>
                 <Directory Source="payload/lib" Owner="User" Rights="700" FileOwner="User" FileRights="600"/>
                 <Directory Name="single" Source="payload/bin/tool"/></Directory>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/App" |Root:755
MKDIR: "<PF>/App/docs" |User:700
MKDIR: "<PF>/App/docs/more" |User:700
MKDIR: "<PF>/App/docs/more/doc" |User:700
FILE: "<PF>/App/docs/more/doc/readme.txt" |Root:644 Size: 9
FILE: "<PF>/App/libx.so" |Root:644 Size: 70003
MKDIR: "<PF>/App/single" |Root:755
)"},
        {"archive permissions only when asked",
         manifestWith(component(
             R"(<Directory Name="${PF}/App" Source="payload/share" UseArchivePermissions="true"/>
                        <Directory Name="${PF}/Plain" Source="payload/share" UseArchivePermissions="false"/>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/App" |Root:755
MKDIR: "<PF>/App/doc" |Root:750
FILE: "<PF>/App/doc/readme.txt" |Root:640 Size: 9
SETDIR: "<PF>/Plain" |Root:755
MKDIR: "<PF>/Plain/doc" |Root:755
FILE: "<PF>/Plain/doc/readme.txt" |Root:644 Size: 9
)"},
        {"rights never give group or others write access",
         manifestWith(component(R"(<Directory Name="${PF}/Open" Rights="777" FileRights="666">
                 <File Source="extra/config.ini"/><File Source="payload/bin/tool" Rights="7777"/></Directory>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/Open" |Root:755
FILE: "<PF>/Open/config.ini" |Root:644 Size: 17
FILE: "<PF>/Open/tool" |Root:755 Size: 20
)"},
        {"file names: from Source, of two elements, with a trailing separator",
         manifestWith(component(R"(<Directory Name="${PF}/App"><File Source="payload/bin/tool"/>
                 <File Source="payload\bin\tool" Name="sub\renamed" Rights="700"/>
                 <File Source="extra/config.ini" Name="cfg/"/></Directory>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/App" |Root:755
FILE: "<PF>/App/tool" |Root:644 Size: 20
MKDIR: "<PF>/App/sub" |Root:755
FILE: "<PF>/App/sub/renamed" |Root:700 Size: 20
FILE: "<PF>/App/cfg" |Root:644 Size: 17
)"},
        {"the first of two components for one instance, instances in the order asked",
         manifestWith(component(R"(<Directory Name="${PF}/First"/>)", "first", "h1") +
                      component(R"(<Directory Name="${PF}/Second"/>)", "second", "h1") +
                      component(R"(<Directory Name="${PF}/Other"/>)", "other", "h2")),
         {"h2", "h1"},
         R"([other]
SETDIR: "<PF>/Other" |Root:755
[first]
SETDIR: "<PF>/First" |Root:755
)"},
        {"top-level names differing by a trailing separator or by separators are one folder",
         manifestWith(component(R"(<Directory Name="${PF}/App"><File Source="payload/bin/tool"/></Directory>
                 <Directory Name="${PF}/App/" Rights="750"><File Source="extra/config.ini"/></Directory>
                 <Directory Name="${PF}\App"/>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/App" |Root:750
FILE: "<PF>/App/tool" |Root:644 Size: 20
FILE: "<PF>/App/config.ini" |Root:644 Size: 17
)"},
        {"an empty Source copies the whole archive",
         manifestWith(component(R"(<Directory Name="${PF}/All" Source=""/>)")),
         {"h1"},
         R"([c]
SETDIR: "<PF>/All" |Root:755
FILE: "<PF>/All/manifest" |Root:644 Size: 10
MKDIR: "<PF>/All/payload" |Root:755
MKDIR: "<PF>/All/payload/bin" |Root:755
FILE: "<PF>/All/payload/bin/tool" |Root:644 Size: 20
MKDIR: "<PF>/All/payload/lib" |Root:755
FILE: "<PF>/All/payload/lib/libx.so" |Root:644 Size: 70003
MKDIR: "<PF>/All/payload/share" |Root:755
MKDIR: "<PF>/All/payload/share/doc" |Root:755
FILE: "<PF>/All/payload/share/doc/readme.txt" |Root:644 Size: 9
MKDIR: "<PF>/All/extra" |Root:755
FILE: "<PF>/All/extra/config.ini" |Root:644 Size: 17
)"},
        {"references nested 64 deep", referenceChain(64), {"h1"}, R"([c]
SETDIR: "<PF>/Deep" |Root:755
)"},
        {"folders nested 500 deep", nestedFolders(500), {"h1"}, nestedFoldersPlan(500)},
    };
    // One open archive serves all rows, while each row gets its own InstallProc3, so no plan
    // carries over to the next.
    const auto archive = openPackage();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        InstallProc3 proc(row.manifest, archive);
        // Where two components target one instance, the first in the manifest is taken. Asking for
        // h2 before h1 puts h2's group first, whatever the order in the manifest.
        proc.selectComponent(row.instances, {{"PF", programFiles()}});
        EXPECT_EQ(printedGroups(proc.getGroupedCommands()), row.expected);
    }
}

// Each manifest must fail with exactly this message and leave nothing planned. The output written
// on the way shows how far the work had come.
TEST(InstallManifest, EveryRefusalComesBeforeAnyCommand) {
    struct Row {
        const char* label;
        std::string manifest;
        std::vector<std::string> instances;
        std::string message;
        std::string processed;  // what was written to standard output
    };
    // The percent sign marks where a row's own elements go. They land inside a valid top-level
    // folder, so the refusal comes from them and not from their surroundings.
    const std::string inApp = R"(<Directory Name="${PF}/App">%</Directory>)";
    auto app = [&](const std::string& body) {
        // A copy, because replace changes the string and the template is needed again by the next
        // row.
        std::string text = inApp;
        return component(text.replace(text.find('%'), 1, body));
    };
    // Empty output means that the refusal came before any component was begun. A missing Id is
    // found before the "Processing" line and a missing HostId after it. With h1 and h9 selected
    // the output is empty although h1 exists, so all instances are looked up before the first one
    // is processed. In the doubling row V19 just fits with 1048576 bytes and V20 would have twice
    // that. The 30000 nested folders must be stopped by the depth check while descending, not
    // after the whole tree has been walked.
    const Row rows[] = {
        {"not XML",
         "<Package ProductId=\"p\"",
         {"h1"},
         "An error occurred while reading the manifest XML: Error parsing start element tag at offset 21",
         ""},
        {"no ProductId",
         R"(<Package InstanceId="i"><Contents/></Package>)",
         {"h1"},
         "The manifest does not contain required attribute ProductId",
         ""},
        {"no InstanceId",
         R"(<Package ProductId="p"><Contents/></Package>)",
         {"h1"},
         "The manifest does not contain required attribute InstanceId",
         ""},
        {"InstanceId with a separator",
         R"(<Package ProductId="p" InstanceId="../x"><Contents/></Package>)",
         {"h1"},
         R"(The product instance identifier "../x" is not a plain file name (1 to 255 letters, digits, '.', '_', '-', '{' or '}', not "." or ".."))",
         ""},
        {"no Contents",
         R"(<Package ProductId="p" InstanceId="i"/>)",
         {"h1"},
         "The manifest does not contain required Contents node",
         ""},
        {"the second instance has no component",
         manifestWith(app("")),
         {"h1", "h9"},
         "The requested component targeting h9 was not found in the manifest",
         ""},
        {"Component without Id",
         manifestWith(R"(<Component HostId="x" HostAppInstance="h1"/>)"),
         {"h1"},
         "Error processing package manifest: required attribute Id is missing.",
         ""},
        {"Component without HostId",
         manifestWith(R"(<Component Id="c" HostAppInstance="h1"/>)"),
         {"h1"},
         "Error processing package manifest: required attribute HostId is missing.",
         "Processing component c\n"},
        {"Variable without Value",
         manifestWith(component(R"(<Variable Name="v"/>)")),
         {"h1"},
         "Error processing package manifest: required attribute Value is missing.",
         "Processing component c\n"},
        {"unknown element",
         manifestWith(app("<Foo/>")),
         {"h1"},
         "Unknown element Foo under <Component> manifest entry",
         "Processing component c\n"},
        {"text in a component",
         manifestWith(component("text")),
         {"h1"},
         "Unknown element  under <Component> manifest entry",
         "Processing component c\n"},
        {"top-level folder without Name",
         manifestWith(component("<Directory/>")),
         {"h1"},
         "Top-level <Directory> element MUST provide the Name attribute",
         "Processing component c\n"},
        {"top-level folder not absolute",
         manifestWith(component(R"(<Directory Name="opt/App"/>)")),
         {"h1"},
         R"(Top-level <Directory> name MUST be an absolute path, but given "opt/App")",
         "Processing component c\n"},
        {"top-level folder outside Program Files",
         manifestWith(component(R"(<Directory Name="/etc/App"/>)")),
         {"h1"},
         R"(The destination folder "/etc/App" is not inside Program Files "<PF>")",
         "Processing component c\n"},
        {"top-level folder beside Program Files",
         manifestWith(component(R"(<Directory Name="${PF}x/App"/>)")),
         {"h1"},
         R"(The destination folder "<PF>x/App" is not inside Program Files "<PF>")",
         "Processing component c\n"},
        {"top-level folder climbing out",
         manifestWith(component(R"(<Directory Name="${PF}/../etc"/>)")),
         {"h1"},
         R"(Malformed path: "<PF>/../etc")",
         "Processing component c\n"},
        {"nested folder absolute",
         manifestWith(app(R"(<Directory Name="\App"/>)")),
         {"h1"},
         R"(Non-top-level <Directory> element must not be an absolute path: "\App")",
         "Processing component c\n"},
        {"nested folder without Name and Source",
         manifestWith(app("<Directory/>")),
         {"h1"},
         "<Directory> element must provide Source attribute if its name is empty",
         "Processing component c\n"},
        {"nested folder with a dot element",
         manifestWith(app(R"(<Directory Name="a/./b"/>)")),
         {"h1"},
         R"(Malformed path: "a/./b")",
         "Processing component c\n"},
        {"Source missing from the archive",
         manifestWith(app(R"(<Directory Name="x" Source="nope"/>)")),
         {"h1"},
         R"(Source path "nope" not found in the archive)",
         "Processing component c\n"},
        {"Source climbing out",
         manifestWith(app(R"(<File Source="payload/../extra/config.ini"/>)")),
         {"h1"},
         R"(Malformed path: "payload/../extra/config.ini")",
         "Processing component c\n"},
        {"a folder's own variable does not reach its Source",
         manifestWith(app(R"(<Directory Name="x" Source="${S}"><Variable Name="S" Value="payload"/></Directory>)")),
         {"h1"},
         "Variable S not found.",
         "Processing component c\n"},
        {"bad variable expression",
         manifestWith(component(R"(<Directory Name="${PF"/>)")),
         {"h1"},
         "Error parsing variable expression: ${PF",
         "Processing component c\n"},
        {"bad Owner",
         manifestWith(app(R"(<Directory Name="x" Owner="Admin"/>)")),
         {"h1"},
         "Manifest parse error: incorrect Owner attribute: Admin",
         "Processing component c\n"},
        {"bad Rights",
         manifestWith(app(R"(<File Source="extra/config.ini" Rights="9"/>)")),
         {"h1"},
         "Manifest parse error: incorrect Rights attribute: 9",
         "Processing component c\n"},
        {"File at the component level",
         manifestWith(component(R"(<File Source="extra/config.ini"/>)")),
         {"h1"},
         "<File> element not allowed at the component level (use <Directory>) first",
         "Processing component c\n"},
        {"File without Source",
         manifestWith(app(R"(<File Name="x"/>)")),
         {"h1"},
         "Required attribute Source is missing in a <File> element",
         "Processing component c\n"},
        {"File with an absolute Name",
         manifestWith(app(R"(<File Source="extra/config.ini" Name="/x"/>)")),
         {"h1"},
         R"(<File> Name attribute must not be an absolute path: "/x")",
         "Processing component c\n"},
        {"File with a dot-dot Name",
         manifestWith(app(R"(<File Source="extra/config.ini" Name="../x"/>)")),
         {"h1"},
         R"(Malformed path: "../x")",
         "Processing component c\n"},
        {"File whose Source is a folder",
         manifestWith(app(R"(<File Source="payload/bin"/>)")),
         {"h1"},
         R"(Source path "payload/bin" names a folder of the archive, not a file)",
         "Processing component c\n"},
        {"File whose name a folder holds",
         manifestWith(app(R"(<Directory Name="x"/><File Source="extra/config.ini" Name="x"/>)")),
         {"h1"},
         R"(FSNode kind mismatch: leaf node requested, but a stem node "<PF>/App/x" already exists)",
         "Processing component c\n"},
        {"archive folder meeting a planned file",
         manifestWith(app(R"(<File Source="payload/bin/tool" Name="lib"/><Directory Source="payload"/>)")),
         {"h1"},
         R"(FSNode kind mismatch: stem node requested, but a leaf node "<PF>/App/lib" already exists)",
         "Processing component c\n"},
        {"archive file meeting a planned folder",
         manifestWith(app(R"(<Directory Name="bin/tool"/><Directory Source="payload"/>)")),
         {"h1"},
         R"(FSNode kind mismatch: leaf node requested, but a stem node "<PF>/App/bin/tool" already exists)",
         "Processing component c\n"},
        {"reference target missing",
         manifestWith(app(R"(<ComponentRef RefId="gone"/>)")),
         {"h1"},
         "Referenced subcomponent gone not found in the manifest",
         "Processing component c\n"},
        {"reference cycle",
         manifestWith(app(R"(<ComponentRef RefId="loop"/>)"),
                      component(R"(<Directory Name="x"><ComponentRef RefId="loop"/></Directory>)", "loop", "n")),
         {"h1"},
         "Referenced subcomponent loop refers back to itself",
         "Processing component c\n"},
        {"references nested 65 deep",
         referenceChain(65),
         {"h1"},
         "Referenced subcomponent r65 is nested more than 64 levels deep",
         "Processing component c\n"},
        {"folders nested too deep to plan",
         nestedFolders(30000),
         {"h1"},
         "The manifest nests its elements more than 512 levels deep",
         "Processing component c\n"},
        {"variables doubling past the value limit",
         manifestWith(component(doublingVariables(40))),
         {"h1"},
         "Error processing package manifest: the value of variable V20 is longer than 1048576 bytes.",
         "Processing component c\n"},
        {"copies of a long value past the limit of all values",
         manifestWith(component(doublingVariables(20, 9))),
         {"h1"},
         "Error processing package manifest: the values of the variables are longer than 8388608 bytes together "
         "with variable C7.",
         "Processing component c\n"},
        {"a long value used again and again past the limit of all values",
         manifestWith(
             component(doublingVariables(19) + R"(<Directory Name="${PF}/Long">)" + usesOfV18(40) + "</Directory>")),
         {"h1"},
         "Error processing package manifest: the values of the variables are longer than 8388608 bytes together "
         "with this use of variable V18.",
         "Processing component c\n"},
        {"references fanning out",
         referenceFanOut(16),
         {"h1"},
         "The manifest expands more than 10000 component references",
         "Processing component c\n"},
    };
    const auto archive = openPackage();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Opened anew for each row and closed by GetCapturedStdout below, which must be reached
        // before the next row starts another capture.
        testing::internal::CaptureStdout();
        std::string message = "no failure";
        // Optional, because some rows already fail in the constructor. In that case it stays empty
        // and there is no object to examine.
        std::optional<InstallProc3> proc;
        try {
            proc.emplace(row.manifest, archive);
            proc->selectComponent(row.instances, {{"PF", programFiles()}});
        } catch (const bw::bm::install::install_exception& e) {
            // Only install_exception is accepted as a refusal; an exception of another type is not
            // caught here and fails the test.
            message = e.what();
        }
        // Taking the text also ends the capture, so the report of a failed expectation goes to the
        // real output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.processed);
        EXPECT_EQ(withPF(message), row.message);
        if (proc) {
            // A refusal in the middle of a component must not leave the part planned before it.
            // Several rows fail only after a valid top-level folder was read.
            EXPECT_TRUE(proc->components().empty());
            EXPECT_TRUE(proc->getGroupedCommands().empty());
        }
    }
}

// The scope stack's own guards, reached through the protected steps.
class ScopeProbe : public InstallProc3 {
public:
    using InstallProc3::InstallProc3;
    using InstallProc3::popContext;
    using InstallProc3::processVariable;
    using InstallProc3::readDirectoryAttributes;
};

// Calls the steps directly, without the selection that normally sets up a scope, and expects each
// of them to refuse.
TEST(InstallManifest, AnEmptyScopeStackIsALogicError) {
    const std::string manifest = manifestWith(component(R"(<Variable Name="a" Value="b"/>)"));
    ScopeProbe probe(manifest, openPackage());
    pugi::xml_document document;
    // Parsed separately from the probe, only to get an element to pass in. The node points into
    // this document, so the document must stay alive as long as the actions run.
    ASSERT_TRUE(document.load_string(manifest.c_str()));
    // A <Component> has neither the Name nor the Value that a variable needs. The scope error
    // comes all the same, so the stack is checked before the attributes are read.
    const pugi::xml_node element = document.select_node("//Component").node();
    const std::pair<std::function<void()>, const char*> rows[] = {
        {[&] { probe.popContext(); }, "Logic error: popContext() requested but the context stack is empty"},
        {[&] { probe.processVariable(element); }, "Logic error: no current context while processing package manifest"},
        {[&] { (void)probe.readDirectoryAttributes(element); },
         "Logic error: no current context while processing package manifest"},
    };
    for (const auto& [action, message] : rows) EXPECT_EQ(failureOf(action), message);
    // A selection leaves the stack empty again.
    probe.selectComponent({"h1"}, {});
    // The same failure as at the start proves that each scope opened during the selection was
    // closed again; one left over would let this call succeed.
    EXPECT_EQ(failureOf([&] { probe.popContext(); }),
              "Logic error: popContext() requested but the context stack is empty");
}

TEST(InstallManifest, InstanceIdsArePlainFileNames) {
    // The length is valid up to 255 and refused at 256. The string with a NUL gives its length
    // explicitly, since the literal alone would end at "a" and pass. The last row is a letter
    // outside ASCII, two bytes in UTF-8, and counts as no letter here.
    const std::pair<std::string, bool> rows[] = {
        {"{0F1E2D3C-aaaa}", true},
        {"tool_1.0-beta", true},
        {std::string(255, 'a'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"a:b", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'a'), false},
        {"\xc3\xa9", false},
    };
    for (const auto& row : rows) {
        const std::string& id = row.first;
        const bool plain = row.second;
        EXPECT_EQ(bw::bm::install::isPlainFileName(id), plain) << id;
        // The throwing check must agree with the plain predicate for each id, so a name that one
        // accepts cannot be refused by the other.
        EXPECT_EQ(failureOf([&] { bw::bm::install::checkInstanceId(id); }) == "no failure", plain) << id;
    }
}

TEST(ByteProgress, PercentFollowsTheCountWithinItsRange) {
    struct Row {
        // The bytes expected in all, and the percentages at which this stretch of the work begins
        // and ends.
        std::uint64_t total, from, to;
        std::vector<std::uint64_t> adds;
        std::uint64_t expected;
    };
    // The result is from + (to - from) * done / total, rounded to the nearest: 2 of 3 gives 67, 1
    // of 2 on the range 0-1 gives 1, and 1 of 200 on 0-90 is 0.45 and gives 0. A total of zero
    // stays at the start of the range. Counts past the total stop at its end: 5 + 10 of 10 gives
    // 90. The last two rows would overflow 64 bits if the count were simply multiplied by 100 or
    // summed without a bound.
    const Row rows[] = {
        {0, 0, 90, {}, 0},
        {0, 90, 100, {5}, 90},
        {3, 0, 100, {1}, 33},
        {3, 0, 100, {2}, 67},
        {2, 0, 1, {1}, 1},
        {200, 0, 90, {1}, 0},
        {200, 0, 90, {2}, 1},
        {10, 0, 90, {20}, 90},
        {10, 0, 90, {5, 10}, 90},
        {10, 90, 100, {5}, 95},
        {UINT64_MAX, 0, 100, {UINT64_MAX / 2}, 50},
        {1000000, 0, 100, {UINT64_MAX, UINT64_MAX}, 100},
    };
    for (const auto& row : rows) {
        ByteProgress progress;
        progress.init(row.total, row.from, row.to);
        for (const auto n : row.adds) progress.add(n);
        EXPECT_EQ(progress.percent(), row.expected) << row.total << " " << row.from << "-" << row.to;
    }
    ByteProgress again;
    again.init(4, 0, 100);
    again.add(4);
    // A second init starts the count at zero again. If the four bytes from before still counted,
    // the result would be 20 and not 10.
    again.init(4, 10, 20);
    EXPECT_EQ(again.percent(), 10u);
}

}  // namespace
