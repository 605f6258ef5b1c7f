#pragma once
// Fixture files for the version-block tests of the library and of its tool.
#include <boost/filesystem.hpp>
#include <string>

#include "bmcore/sysinfo/bwsysinfo.h"
#include "support/TestSupport.h"

namespace bw::test::sysinfo {

inline boost::filesystem::path fileWith(const std::string& name, const std::string& content) {
    const boost::filesystem::path p = boost::filesystem::path(bw::test::makeTempDir("vb").string()) / name;
    bw::test::writeFile(p.string(), content);
    return p;
}

inline std::string versionText(const boost::filesystem::path& p) {
    auto v = bw::bm::sysinfo::getFileVersion(p);
    return v ? v->toString() : "none";
}

// Stands in for an executable: binary bytes, a NUL and no trailing block.
inline const std::string kProgram = std::string(
    "\x7F"
    "ELF fake program body\0with NUL\n",
    31);

}  // namespace bw::test::sysinfo
