#pragma once
// Owner-aware creation of files and folders for the deployment.
#include <boost/filesystem/path.hpp>

#include <fstream>

// FileOwner is the package model's value type; only its (light) header is used here.
#include "bmcore/zep/model/FileOwner.h"

namespace bw::bm::zep {

// Implementations are owned by value where they are used, never deleted through this interface.
class FSCompatBase {
public:
    // root when the owner is the administrators (root), otherwise user; never inherit.
    virtual FileOwner getFileOwner(const boost::filesystem::path& path) = 0;
    virtual void setFileOwner(const boost::filesystem::path& path, FileOwner owner) = 0;
    // A new file with the owner, in place of any file at the path, and a binary stream on it
    // that throws on a bad state; a failed open leaves the stream failed for the caller to see.
    virtual std::ofstream createFile(const boost::filesystem::path& path, FileOwner owner) = 0;
    // A new folder (its parent must exist; an existing one is an error) with the owner.
    virtual void createDirectory(const boost::filesystem::path& path, FileOwner owner) = 0;

protected:
    FSCompatBase() = default;
    FSCompatBase(const FSCompatBase&) = default;
    FSCompatBase& operator=(const FSCompatBase&) = default;
    ~FSCompatBase() = default;
};

}  // namespace bw::bm::zep
