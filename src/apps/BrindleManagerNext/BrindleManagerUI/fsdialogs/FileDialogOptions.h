#pragma once
// What the page asks of a file dialog: the kinds of item it may choose, open or save, and where it
// starts.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::fsdialogs {

// Bits of FileDialogOptions::fileMode.
enum class FileMode : unsigned { AnyFile = 1, ExistingFile = 2, Directory = 4, Multiple = 8 };
enum class AcceptMode { Open = 0, Save = 1 };

constexpr unsigned modeBit(FileMode mode) noexcept { return static_cast<unsigned>(mode); }
constexpr bool hasMode(unsigned fileMode, FileMode mode) noexcept { return (fileMode & modeBit(mode)) != 0; }

struct FileDialogOptions {
    unsigned fileMode = modeBit(FileMode::AnyFile);
    AcceptMode acceptMode = AcceptMode::Open;
    std::string defaultPath;  // UTF-8; empty: the dialog's own start folder
};

// Reads the page's options over `options`: a value that is not an object changes nothing, unknown
// members are ignored, a "defaultPath" that is not a string is ignored. "fileMode" is one name or
// an array of names (OR-ed; an empty array gives 0); anything else throws std::runtime_error
// "Unknown FileMode value.". "acceptMode" other than "Open" or "Save" throws std::runtime_error
// "Invalid accept mode.".
void from_json(const nlohmann::json& json, FileDialogOptions& options);
FileDialogOptions readFileDialogOptions(const nlohmann::json& json);

}  // namespace bw::bm::fsdialogs
