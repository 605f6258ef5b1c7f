#pragma once
// A byte-for-byte picture of a folder tree: every entry's relative path mapped to "d" (folder),
// "f:" + content (file) or "l:" + target (symbolic link).
#include <filesystem>
#include <map>
#include <string>

#include "support/TestSupport.h"

namespace bw::test {

using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        const auto st = it->symlink_status();
        if (fs::is_symlink(st))
            tree[rel.string()] = "l:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            tree[rel.string()] = "d";
        else
            tree[rel.string()] = "f:" + readFile(it->path());
    }
    return tree;
}

}  // namespace bw::test
