#include "bmcore/sysinfo/StorageInfo.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/KnownFolders.h"

namespace bw::bm::sysinfo {
namespace fs = boost::filesystem;

namespace {

[[noreturn]] void fail(const char* what, int code) {
    throw fs::filesystem_error(what, boost::system::error_code(code, boost::system::system_category()));
}

// The kernel writes space, tab, newline and backslash in mount points as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Path elements without the "." that a trailing separator yields.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& element : p) {
        const std::string& s = element.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// Descending by elements: a mount point inside another sorts before it, whatever its names.
void sortMounts(std::vector<StorageInfo::MountPtr>& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        const auto ca = components(a->path), cb = components(b->path);
        return std::lexicographical_compare(cb.begin(), cb.end(), ca.begin(), ca.end());
    });
}

bool isWithin(const std::vector<std::string>& path, const std::vector<std::string>& mount) {
    return mount.size() <= path.size() && std::equal(mount.begin(), mount.end(), path.begin());
}

fs::path withTrailingSeparator(std::string text) {
    if (text.empty() || text.back() != '/') text.push_back('/');
    return fs::path(text);
}

fs::path resolved(const fs::path& p) {
    boost::system::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canonical = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canonical;
}

// Where the entry at `p` lies: links in its folders are followed, a link at its end is not, since
// the link itself is what a rename of the path moves.
fs::path resolvedEntry(const fs::path& p) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == ".." || p == p.root_path() || !p.has_parent_path()) return resolved(p);
    return resolved(p.parent_path()) / name;
}

// The most specific mount holding `p`, comparing whole names.
StorageInfo::MountPtr mostSpecific(const std::vector<StorageInfo::MountPtr>& list, const fs::path& p) {
    const auto pc = components(p);
    for (const auto& m : list)
        if (isWithin(pc, components(m->path))) return m;
    return nullptr;
}

// Mount point text is a prefix of the path's text, or the path is the mount point itself.
StorageInfo::MountPtr firstTextPrefix(const std::vector<StorageInfo::MountPtr>& list, const std::string& text) {
    for (const auto& m : list) {
        const std::string& mp = m->path.string();
        if (text.compare(0, mp.size(), mp) == 0) return m;
        if (mp.size() > 1 && text.size() + 1 == mp.size() && mp.compare(0, text.size(), text) == 0) return m;
    }
    return nullptr;
}

}  // namespace

void StorageInfo::load() {
    mounts.clear();
    extra_mounts.clear();
    std::ifstream in("/proc/self/mountinfo");
    if (!in) fail("Unable to find first volume.", errno ? errno : ENOENT);
    load(in, bw::platform::knownFolderPath(bw::platform::KnownFolder::Windows).string());
}

void StorageInfo::load(std::istream& mountinfo, const fs::path& systemFolder) {
    mounts.clear();
    extra_mounts.clear();
    std::string line;
    while (std::getline(mountinfo, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        fs::path point = withTrailingSeparator(unescapeMountField(mountPoint));
        if (!point.is_absolute()) continue;
        const bool known =
            std::any_of(mounts.begin(), mounts.end(), [&](const MountPtr& m) { return m->path == point; });
        if (known) continue;  // a mount stacked over another at the same point
        mounts.push_back(std::make_shared<Mount>(Mount{point, false, true}));
    }
    if (mountinfo.bad()) fail("Unable to find volume info.", EIO);
    sortMounts(mounts);
    if (mounts.empty()) fail("Unable to load storage mounts.", ENOENT);
    if (!systemFolder.empty())
        if (auto system = mostSpecific(mounts, resolved(systemFolder))) system->is_system_volume = true;
}

StorageInfo::MountPtr StorageInfo::mountFor(const fs::path& path) {
    if (path.empty())
        throw fs::filesystem_error("Unable to determine mount for path.", path,
                                   boost::system::error_code(0, boost::system::system_category()));
    boost::system::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;

    // Where the path really lies once links are followed.
    if (auto m = mostSpecific(mounts, resolvedEntry(abs))) return m;
    const std::string text = abs.string();
    if (auto m = firstTextPrefix(mounts, text)) return m;
    if (auto m = firstTextPrefix(extra_mounts, text)) return m;

    const fs::path root = abs.root_path();
    if (root.empty() || root.string().back() != '/')
        throw fs::filesystem_error("Unable to determine mount for path.", path,
                                   boost::system::error_code(0, boost::system::system_category()));
    auto made = std::make_shared<Mount>(Mount{withTrailingSeparator(root.string()), false, false});
    extra_mounts.push_back(made);
    sortMounts(extra_mounts);
    return made;
}

}  // namespace bw::bm::sysinfo
