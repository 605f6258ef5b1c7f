/*
 * Moves the settings between an INI file and a property tree, keeping stream and parser errors
 * from the caller. Loading also fills in a missing window size, so a first run without a file
 * yields a usable tree. The flag reader works on a tree already in memory and touches no file.
 */
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"

#include <boost/property_tree/ini_parser.hpp>

#include <fstream>
#include <system_error>

#include "bmcore/config/StandardFolders.h"
#include "common/UiFriendlyException.h"

namespace bw::bm {

std::filesystem::path uiConfigPath() {
    const std::filesystem::path folder = localAppFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / "ui.config";
}

void loadUIConfigFile(const std::filesystem::path& path, boost::property_tree::ptree& tree) {
    try {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        // Thrown only to reach the handler below, which swallows it, so a missing file still gets
        // the default size.
        if (!in) throw utils::UiFriendlyException("Cannot open file: '" + path.string() + "'");
        boost::property_tree::ptree loaded;
        boost::property_tree::ini_parser::read_ini(in, loaded);
        tree = std::move(loaded);
    } catch (const std::exception&) {
        // A missing or broken file gives the defaults; the next save writes a new one.
    }
    // Only absence counts: a size that is present but not a number stays as it is.
    if (!tree.get_child_optional("window.size-x")) tree.put("window.size-x", 1024);
    if (!tree.get_child_optional("window.size-y")) tree.put("window.size-y", 768);
}

void saveUIConfigFile(const std::filesystem::path& path, const boost::property_tree::ptree& tree) {
    try {
        std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!out) return;
        boost::property_tree::ini_parser::write_ini(out, tree);
    } catch (const std::exception&) {
        // Nothing to report to: the settings are kept in memory until the next save.
    }
}

bool openInBrowserSettingOf(const boost::property_tree::ptree& tree) {
    // The comparison is exact and case-sensitive, so "True" or "yes" reads as false.
    const auto text = tree.get_optional<std::string>("open-in-browser");
    if (!text) return false;
    return *text == "1" || *text == "true";
}

}  // namespace bw::bm
