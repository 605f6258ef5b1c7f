/*
 * Lays out a pretend host application and returns the definitions that describe it, so that
 * detection has something to find. The folders come from sampleHostLayout, and installSampleHost
 * fills them: program file, version block, plug-ins folder, registration, settings. The constants
 * tie the two halves together, because the class name and settings path in the definitions must
 * match what the installation registers and creates.
 */
#include "SampleHost.h"

#include <boost/filesystem/path.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

#include "bmcore/sysinfo/VersionBlock.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"

namespace bw::webstandin {

namespace {

namespace fs = std::filesystem;
namespace bp = bw::platform;

constexpr const char* kSampleClass = "Sample.Application.2";
constexpr const char* kSampleClassId = "{5A3D1C2B-2000-4E6F-9A1B-00000000B202}";
// Has to lie between the definitions' AIVersionMin 2.0.0 and AIVersionMax 3.0.0, and stay a text
// that parseFileVersion accepts.
constexpr const char* kSampleVersion = "2.1.0.0";
// Repeats the part of SettingsPath after ${appdata} in the definitions, with a forward slash;
// change both together.
constexpr const char* kSampleSettings = "Sample Maker/Sample Host 2 Settings";

void sampleHostWriteIfMissing(const fs::path& path, const std::string& text) {
    if (fs::exists(path)) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void sampleHostRegister(const std::string& path, const std::string& value) {
    bp::HKEY key = nullptr;
    const std::string full = "Software\\Classes\\" + path;
    if (bp::regCreateKeyEx(bp::HKEY_CURRENT_USER, full.c_str(), bp::KEY_ALL_ACCESS | bp::KEY_WOW64_64KEY, &key) != 0)
        throw std::runtime_error("cannot write the registration " + full);
    // The empty name sets the key's default value. The key is closed before the result is looked
    // at, so a failed write leaves no handle open.
    const auto rc = bp::regSetValue(key, "", bp::RegValue::sz(value));
    bp::regCloseKey(key);
    if (rc != 0) throw std::runtime_error("cannot write the registration " + full);
}

}  // namespace

std::string sampleHostDefinitions() {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<HostAppDefinitions>
  <Host Id="Adobe.Illustrator" Platform="Windows" Name="Sample Host">
    <HostInstance Id="sample.2.x64" NeutralInstanceId="sample.2" Name="Sample Host 2" ShortName="SH2"
                  SortOrder="002" AIVersionMin="2.0.0" AIVersionMax="3.0.0" Win64="true"
                  CLSIDPath=")" +
           std::string(kSampleClass) +
           R"(" RelativePluginsPath="..\Plug-ins"
                  SettingsPath="${appdata}\Sample Maker\Sample Host 2 Settings" LocaleSet="sample"/>
    <HostInstance Id="sample.3.x64" NeutralInstanceId="sample.3" Name="Sample Host 3" ShortName="SH3"
                  SortOrder="003" AIVersionMin="3.0.0" AIVersionMax="4.0.0" Win64="true"
                  CLSIDPath="Sample.Application.3" RelativePluginsPath="..\Plug-ins"
                  SettingsPath="${appdata}\Sample Maker\Sample Host 3 Settings" LocaleSet="sample"/>
  </Host>
  <LocaleSet Id="sample">en_US de_DE</LocaleSet>
</HostAppDefinitions>
)";
}

// The plug-ins folder sits beside bin, because RelativePluginsPath is ..\Plug-ins as seen from the
// executable's folder.
SampleHostLayout sampleHostLayout() {
    const fs::path folder = bp::systemRoot() / "opt" / "Sample Host 2";
    return {folder / "bin" / "samplehost", folder / "Plug-ins", "sample.2", "Adobe.Illustrator"};
}

SampleHostLayout installSampleHost() {
    const SampleHostLayout layout = sampleHostLayout();
    // A stand-in for the host's program: it only has to exist and carry its version.
    sampleHostWriteIfMissing(layout.executable,
                             "#!/bin/sh\necho 'Sample Host 2 stands in for a host application.'\nexit 0\n");
    fs::permissions(layout.executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    bw::bm::sysinfo::VersionBlock block;
    block.setFileVersion(*bw::bm::sysinfo::parseFileVersion(kSampleVersion));
    bw::bm::sysinfo::writeVersionBlock(boost::filesystem::path(layout.executable.string()), block,
                                       bw::bm::sysinfo::VersionBlockPlacement::appended);
    // The host's own plug-in, which no package of ours may touch.
    sampleHostWriteIfMissing(layout.pluginsFolder / "Host Tools" / "host-tools.txt",
                             "The sample host's own plug-in. Brindle Manager leaves it alone.\n");
    // The class name leads to the class id, and the class id to the command line under
    // LocalServer32. The path is quoted because the folder name Sample Host 2 has blanks in it.
    sampleHostRegister(kSampleClass, kSampleClassId);
    sampleHostRegister(std::string("CLSID\\") + kSampleClassId + "\\LocalServer32",
                       "\"" + layout.executable.string() + "\" /Automation");
    const fs::path settings =
        fs::path(bw::bm::sysinfo::getSpecialFolderPath(bw::bm::sysinfo::SpecialFolder::AppData).string()) /
        kSampleSettings;
    fs::create_directories(settings / "en_US" / "x64");
    return layout;
}

}  // namespace bw::webstandin
