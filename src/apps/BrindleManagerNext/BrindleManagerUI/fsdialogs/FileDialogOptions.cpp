/*
 * Turns the page's JSON into dialog options. readFileDialogOptions() starts from the defaults and
 * from_json() overwrites just the members it accepts, so an absent member keeps its default. Names
 * are compared exactly, case included, and a wrong mode name throws.
 */
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogOptions.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bw::bm::fsdialogs {

namespace {

unsigned fileModeFromName(const nlohmann::json& name) {
    if (name.is_string()) {
        const auto& text = name.get_ref<const std::string&>();
        if (text == "AnyFile") return modeBit(FileMode::AnyFile);
        if (text == "ExistingFile") return modeBit(FileMode::ExistingFile);
        if (text == "Directory") return modeBit(FileMode::Directory);
        if (text == "Multiple") return modeBit(FileMode::Multiple);
    }
    throw std::runtime_error("Unknown FileMode value.");
}

}  // namespace

void from_json(const nlohmann::json& json, FileDialogOptions& options) {
    if (!json.is_object()) return;
    if (const auto path = json.find("defaultPath"); path != json.end() && path->is_string())
        options.defaultPath = path->get<std::string>();
    if (const auto mode = json.find("fileMode"); mode != json.end()) {
        // Gathered apart from the options, so a bad name throws before fileMode changes. The
        // result replaces the default AnyFile bit: ["Directory", "Multiple"] gives 4 | 8 = 12.
        unsigned bits = 0;
        if (mode->is_array()) {
            for (const auto& name : *mode) bits |= fileModeFromName(name);
        } else {
            bits = fileModeFromName(*mode);
        }
        options.fileMode = bits;
    }
    if (const auto accept = json.find("acceptMode"); accept != json.end()) {
        // A null or a number equals neither name and so throws too; defaultPath and fileMode may
        // have been written by then.
        if (*accept == "Open") {
            options.acceptMode = AcceptMode::Open;
        } else if (*accept == "Save") {
            options.acceptMode = AcceptMode::Save;
        } else {
            throw std::runtime_error("Invalid accept mode.");
        }
    }
}

FileDialogOptions readFileDialogOptions(const nlohmann::json& json) {
    FileDialogOptions options;
    from_json(json, options);
    return options;
}

}  // namespace bw::bm::fsdialogs
