#pragma once
// A package archive: its tree of entries and a data stream per file entry.
#include "install/ANode.h"
#include "install/DataStream.h"

#include <filesystem>
#include <memory>
#include <string>

namespace bw::bm::install {

class ISourceArchive {
public:
    virtual ~ISourceArchive() = default;
    // The tree of every entry, under an unnamed root folder.
    virtual std::shared_ptr<data::ANode> readContents() = 0;
    // A closed stream of the file entry at `name` (its stored name, or the same path with either
    // separator); a name that is not a file entry fails when the stream is opened.
    virtual std::shared_ptr<IDataStream> openStream(const std::string& name) = 0;
};

// Opens a ZIP package by path: a regular file, reached without following a final symbolic link.
// Fails with "Failed to open archive %1%".
std::shared_ptr<ISourceArchive> openSourceArchive(const std::filesystem::path& path);

// The same over a descriptor the caller already opened (and perhaps verified): the archive reads
// these very bytes through its own duplicate of it. `name` appears in messages only.
std::shared_ptr<ISourceArchive> openSourceArchive(int fd, const std::filesystem::path& name);

}  // namespace bw::bm::install
