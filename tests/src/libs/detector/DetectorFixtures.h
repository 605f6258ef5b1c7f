#pragma once
// Fake host installs for the detector tests: a class registration in the registry documents and
// an executable with a version block.
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <string>

#include "bmcore/sysinfo/VersionBlock.h"
#include "detector/SensorAI.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace bw::test::detector {

namespace bp = bw::platform;

// Writes <root>\Software\Classes\<path>'s default value in the given view.
inline void setClassValue(bp::HKEY root, int view, const std::string& path, const bp::RegValue& value) {
    bp::HKEY k = nullptr;
    const bp::DWORD access = bp::KEY_ALL_ACCESS | (view == 32 ? bp::KEY_WOW64_32KEY : bp::KEY_WOW64_64KEY);
    ASSERT_EQ(bp::regCreateKeyEx(root, ("Software\\Classes\\" + path).c_str(), access, &k), 0) << path;
    EXPECT_EQ(bp::regSetValue(k, "", value), 0) << path;
    bp::regCloseKey(k);
}

// The registration a host's installer leaves: the program id names the class, the class its server.
inline void registerServer(const std::string& progId, const std::string& clsid, const bp::RegValue& command,
                           bp::HKEY root = bp::HKEY_LOCAL_MACHINE, int view = 64) {
    setClassValue(root, view, progId, bp::RegValue::sz(clsid));
    setClassValue(root, view, "CLSID\\" + clsid + "\\LocalServer32", command);
}

inline void clearRegistry() {
    for (auto root : {bp::HKEY_LOCAL_MACHINE, bp::HKEY_CURRENT_USER}) {
        for (int view : {32, 64}) std::filesystem::remove(bp::registryFile(root, view));
    }
}

// A file standing in for the host's executable, stamped with `version` unless it is empty.
inline void makeExecutable(const std::filesystem::path& path, const std::string& version,
                           const std::string& content = "program") {
    std::filesystem::create_directories(path.parent_path());
    bw::test::writeFile(path, content);
    if (version.empty()) return;
    bw::bm::sysinfo::VersionBlock block;
    block.setFileVersion(*bw::bm::sysinfo::parseFileVersion(version));
    bw::bm::sysinfo::writeVersionBlock(boost::filesystem::path(path.string()), block,
                                       bw::bm::sysinfo::VersionBlockPlacement::appended);
}

// A definitions document holding one Illustrator `HostInstance` with `attributes` and `body`, and
// the locale lists in `localeSets`.
struct Definition {
    pugi::xml_document doc;
    pugi::xml_node instance;

    explicit Definition(const std::string& attributes, const std::string& body = "",
                        const std::string& localeSets = "<LocaleSet>en_US</LocaleSet>") {
        const std::string text =
            "<HostAppDefinitions><Host Id=\"Adobe.Illustrator\" Platform=\"Windows\" Name=\"Host\">"
            "<HostInstance " +
            attributes + ">" + body + "</HostInstance></Host>" + localeSets + "</HostAppDefinitions>";
        const auto result = doc.load_string(text.c_str());
        EXPECT_TRUE(result) << result.description() << "\n" << text;
        instance = doc.child("HostAppDefinitions").child("Host").child("HostInstance");
    }
};

// Makes the sensors see a 64-bit or a 32-bit system while it lives.
struct BitnessProbe {
    explicit BitnessProbe(bool is64) {
        bw::bm::detector::setSystemBitnessProbe([is64] { return is64; });
    }
    ~BitnessProbe() { bw::bm::detector::setSystemBitnessProbe({}); }
};

inline const std::string kRequired =
    R"(Id="host.26" NeutralInstanceId="host" Name="Host 26" CLSIDPath="Host.Application.26" )"
    R"(RelativePluginsPath="..\..\Plug-ins" )";

}  // namespace bw::test::detector
