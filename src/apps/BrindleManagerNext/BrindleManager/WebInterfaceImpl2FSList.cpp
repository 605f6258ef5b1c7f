// The page's listing of files and folders with their kinds and sizes. The page is remote content:
// the walk runs with the user's rights only, follows a link into a folder only when the folder lies
// inside the path the page named, and never enters a folder it is already inside of, so that a
// link cannot make it loop or list what the page did not name.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <utf8.h>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "bmcore/logging/Log.h"

namespace bw::bm::tray_agent {

namespace {

namespace lsfs = std::filesystem;

lsfs::file_type listingFileType(mode_t mode) {
    if (S_ISREG(mode)) return lsfs::file_type::regular;
    if (S_ISDIR(mode)) return lsfs::file_type::directory;
    if (S_ISCHR(mode)) return lsfs::file_type::character;
    if (S_ISBLK(mode)) return lsfs::file_type::block;
    if (S_ISFIFO(mode)) return lsfs::file_type::fifo;
    if (S_ISSOCK(mode)) return lsfs::file_type::socket;
    return lsfs::file_type::unknown;
}

// The path as a text that is equal for two paths exactly when the paths compare equal: repeated
// separators are one (the element-wise comparison of paths ignores them).
std::string listingPathKey(const std::string& text) {
    std::string key;
    key.reserve(text.size());
    for (const char c : text)
        if (c != '/' || key.empty() || key.back() != '/') key.push_back(c);
    return key;
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool listingLiesWithin(const lsfs::path& inner, const lsfs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// One call's walk: the entries in completion order and the paths already handled.
class ListingWalk {
public:
    ListingWalk(int maxDepth, const std::function<bool()>& closing) : maxDepth_(maxDepth), closing_(closing) {}

    void walkGiven(const lsfs::path& path) {
        std::error_code ignored;
        root_ = lsfs::canonical(path, ignored);
        walk(path, listingPathKey(path.native()), 0, false);
    }

    std::vector<js_fs::FSListing> take() { return std::move(entries_); }

private:
    struct FolderId {
        dev_t device;
        ino_t inode;
        bool operator==(const FolderId&) const = default;
    };

    // The size of `path` (whose handled-set key is `key`) at `depth`; `throughLink` when the
    // folder's listing named a symbolic link.
    std::uintmax_t walk(const lsfs::path& path, const std::string& key, int depth, bool throughLink) {
        if (handled_.count(key) != 0) return 0;
        struct stat status {};
        // Missing or unreadable: no entry, and not handled.
        if (::stat(path.c_str(), &status) != 0) return 0;
        const lsfs::file_type type = listingFileType(status.st_mode);
        std::uintmax_t size = 0;
        if (type == lsfs::file_type::regular) {
            size = static_cast<std::uintmax_t>(status.st_size);
        } else if (type == lsfs::file_type::directory && (maxDepth_ == -1 || depth < maxDepth_)) {
            const FolderId id{status.st_dev, status.st_ino};
            if (mayEnter(path, id, throughLink)) {
                if (closing_ && closing_()) throw std::runtime_error("The application is closing.");
                descent_.push_back(id);
                const std::string below = key.back() == '/' ? key : key + '/';
                // Opening or reading the listing throws the library's error: the whole call fails.
                for (lsfs::directory_iterator it(path), end; it != end; ++it) {
                    std::error_code linkError;
                    const bool link = it->is_symlink(linkError);
                    const lsfs::path& entry = it->path();
                    size += walk(entry, below + entry.filename().native(), depth + 1, link && !linkError);
                }
                descent_.pop_back();
            }
        }
        handled_.insert(key);
        append(path, type, size);
        return size;
    }

    bool mayEnter(const lsfs::path& path, const FolderId& id, bool throughLink) const {
        for (const auto& on : descent_)
            if (on == id) return false;
        if (!throughLink) return true;
        std::error_code error;
        const lsfs::path target = lsfs::canonical(path, error);
        return !error && !root_.empty() && listingLiesWithin(target, root_);
    }

    void append(const lsfs::path& path, lsfs::file_type type, std::uintmax_t size) {
        const std::string& text = path.native();
        if (!utf8::is_valid(text.begin(), text.end())) {
            // The reply is UTF-8 text: the entry cannot be written, but its size counted above.
            LOG(warning) << "[WebUI] A listed name is not valid UTF-8 and is left out: " << utf8::replace_invalid(text);
            return;
        }
        entries_.push_back(js_fs::FSListing{path, type, size});
    }

    const int maxDepth_;
    const std::function<bool()>& closing_;
    lsfs::path root_;
    std::vector<js_fs::FSListing> entries_;
    // The handled paths by listingPathKey: hashing texts instead of comparing paths element by
    // element keeps the walk near a plain directory walk.
    std::unordered_set<std::string> handled_;
    std::vector<FolderId> descent_;
};

}  // namespace

int WebInterfaceImpl2::readFSListMaxDepth(const nlohmann::json& options) {
    // value() refuses options that are not an object with the library's own error.
    const nlohmann::json depth = options.value("max_depth", nlohmann::json(-1));
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    const auto outside = [&depth] {
        return std::out_of_range("The option \"max_depth\" is outside the 32-bit range: " + depth.dump());
    };
    if (depth.is_number_float()) {
        const double truncated = std::trunc(depth.get<double>());
        if (!(truncated >= low && truncated <= high)) throw outside();
        return static_cast<int>(truncated);
    }
    if (depth.is_number_unsigned()) {
        if (depth.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) throw outside();
    } else if (depth.is_number_integer()) {
        const auto number = depth.get<std::int64_t>();
        if (number < low || number > high) throw outside();
    }
    // A boolean reads as 0 or 1; any other type is the library's type error.
    return depth.get<int>();
}

std::vector<js_fs::FSListing> WebInterfaceImpl2::FSListTask(const std::vector<std::string>& paths, int maxDepth,
                                                            const std::function<bool()>& closing) {
    ListingWalk walk(maxDepth, closing);
    for (const auto& text : paths) walk.walkGiven(lsfs::path(text));
    return walk.take();
}

boost::future<std::vector<js_fs::FSListing>> WebInterfaceImpl2::FSList(const std::vector<std::string>& paths,
                                                                       const nlohmann::json& options) {
    const int maxDepth = readFSListMaxDepth(options);
    const BmCoreApp* app = &web_jobs::currentApp();
    // A walk of a large tree must not hold up closing the program.
    return web_jobs::ownThreadJob(
        [paths, maxDepth, app] { return FSListTask(paths, maxDepth, [app] { return app->closing(); }); });
}

}  // namespace bw::bm::tray_agent
