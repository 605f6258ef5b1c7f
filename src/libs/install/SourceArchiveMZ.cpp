/*
 * Lists the entries of a ZIP package and streams its files through minizip, which reads by way of
 * the Reader's callbacks over a descriptor the archive owns. readContents walks the central
 * directory, checks the entries' names and types, builds the node tree and records where the files
 * are; openStream runs it first when that has not happened yet. A stream then claims the archive
 * in open, reads, and gives it back in close. minizip has a single current entry per handle, so
 * holder_ admits one open stream at a time and blocks a new listing meanwhile.
 */
#include "install/SourceArchiveMZ.h"

#include "common/Utf8.h"
#include "install/InstallException.h"

#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

// readContents cuts longer names to this size, so the stored length has to be checked apart from
// the text.
constexpr std::size_t kMaxNameBytes = 4095;
constexpr unsigned long kUtf8NameFlag = 0x800;
constexpr unsigned long kDosDirectoryAttribute = 0x10;
constexpr unsigned long kMadeOnUnix = 3;
constexpr unsigned long kMadeOnMacOsX = 19;

[[noreturn]] void failOpen(const fs::path& name) { throw install_exception("Failed to open archive %1%", name); }

// Names that would place an entry outside the folder it is installed into are refused outright.
void checkEntryName(const std::string& name, std::size_t storedLength) {
    // storedLength is the length the archive declares, while `name` may already be cut: a name of
    // 5000 bytes arrives here with 4095 and must still fail.
    bool bad = name.empty() || storedLength > kMaxNameBytes || name.find('\0') != std::string::npos ||
               data::isSeparator(name.front());
    // A drive prefix such as "C:" is refused even without a separator after it.
    if (!bad && name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        bad = true;
    if (!bad) {
        std::size_t start = 0;
        // One trailing separator is allowed, as folder entries end with it. "a/b/" is checked as
        // "a" and "b"; for "a//" the end is 2, the second element starts there and is empty, and
        // the name fails.
        const std::size_t end = data::isSeparator(name.back()) ? name.size() - 1 : name.size();
        while (start <= end) {
            std::size_t next = start;
            while (next < end && !data::isSeparator(name[next])) ++next;
            const std::string_view element(name.data() + start, next - start);
            if (element.empty() || element == "..") {
                bad = true;
                break;
            }
            start = next + 1;
        }
    }
    if (bad) throw install_exception("Malformed path: %1%", fs::path(name));
}

// Just the end-of-central-directory record (and its comment), counting no entries.
bool isEmptyZip(int fd, std::uint64_t size) {
    constexpr std::size_t kRecord = 22;
    // The comment's length is a 16-bit field, so a record with its comment takes at most 22 +
    // 65535 bytes.
    if (size < kRecord || size > kRecord + 0xffff) return false;
    unsigned char record[kRecord];
    if (::pread(fd, record, kRecord, 0) != static_cast<ssize_t>(kRecord)) return false;
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(record[at] | record[at + 1] << 8); };
    // Both entry counts must be zero, and the record with its comment must fill the file exactly:
    // a comment of 5 bytes needs a file of 27.
    return std::memcmp(record, "PK\x05\x06", 4) == 0 && u16(8) == 0 && u16(10) == 0 && kRecord + u16(20) == size;
}

}  // namespace

// minizip's file functions over a descriptor: every read is a pread at the reader's own offset,
// so the bytes read are those of the file the caller opened, whatever else uses the descriptor.
// minizip reads headers a few bytes at a time, going back and forth between the central directory
// and each entry's local header: small reads are served from two windows read ahead, one for each.
struct SourceArchiveMZ::Reader {
    static constexpr std::size_t kWindowBytes = 65536;
    struct Window {
        std::vector<char> bytes;
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::uint64_t lastUse = 0;
    };

    utils::UniqueFd fd;
    std::uint64_t position = 0;
    int error = 0;
    Window windows[2];
    // Grows with every piece copied from a window; the window with the smaller lastUse is the one
    // to be replaced.
    std::uint64_t uses = 0;

    // What is returned here comes back as `stream` in the other callbacks, so handing on `opaque`
    // makes them work on the Reader itself. The name is ignored, and any mode but plain reading is
    // refused.
    static voidpf open(voidpf opaque, const void*, int mode) {
        if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
        return opaque;
    }
    // Up to `size` bytes at `at`; fewer only at the end of the file or on an error.
    std::size_t readAt(char* buffer, std::size_t size, std::uint64_t at) {
        // pread may deliver less than was asked, so the loop goes on until the buffer is full, the
        // file ends or a real error occurs.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd.get(), buffer + done, size - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    // The window holding `at`, read anew in place of the one used least lately when none does;
    // null at the end of the file or on an error. A window may be short: one pread fills it.
    Window* windowAt(std::uint64_t at) {
        for (Window& w : windows) {
            if (at >= w.start && at < w.start + w.length) return &w;
        }
        // Both counters start at 0, so the first miss fills windows[0] and the next one
        // windows[1].
        Window& w = windows[0].lastUse <= windows[1].lastUse ? windows[0] : windows[1];
        w.bytes.resize(kWindowBytes);
        w.start = at;
        // The length is cleared before the read: if pread fails or finds the end, the window is
        // empty and matches no offset, instead of offering old bytes under a new start.
        w.length = 0;
        ssize_t n;
        do {
            n = ::pread(fd.get(), w.bytes.data(), kWindowBytes, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) error = errno;
        if (n <= 0) return nullptr;
        w.length = static_cast<std::size_t>(n);
        return &w;
    }
    // As readAt, through the windows.
    std::size_t readCached(char* buffer, std::size_t size, std::uint64_t at) {
        std::size_t done = 0;
        while (done < size) {
            Window* w = windowAt(at + done);
            if (!w) break;
            w->lastUse = ++uses;
            const std::size_t offset = static_cast<std::size_t>(at + done - w->start);
            // A read may cross the end of a window. With one covering 0 to 65535, 100 bytes at
            // 65500 take 36 from it and the other 64 from a window that starts at 65536.
            const std::size_t n = std::min<std::size_t>(size - done, w->length - offset);
            std::memcpy(buffer + done, w->bytes.data() + offset, n);
            done += n;
        }
        return done;
    }
    static uLong read(voidpf, voidpf stream, void* buffer, uLong size) {
        auto* self = static_cast<Reader*>(stream);
        char* out = static_cast<char*>(buffer);
        // Reads of 32768 bytes or more go straight to the caller's buffer, which spares a copy and
        // keeps file data from pushing the headers out of the windows.
        const std::size_t done = size >= kWindowBytes / 2 ? self->readAt(out, size, self->position)
                                                          : self->readCached(out, size, self->position);
        // Only the bytes delivered move the position, so after a short read tell() still matches
        // what minizip received.
        self->position += done;
        return static_cast<uLong>(done);
    }
    static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<Reader*>(stream)->position; }
    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* self = static_cast<Reader*>(stream);
        std::uint64_t base = 0;
        switch (origin) {
            case ZLIB_FILEFUNC_SEEK_SET: break;
            case ZLIB_FILEFUNC_SEEK_CUR: base = self->position; break;
            case ZLIB_FILEFUNC_SEEK_END: {
                struct stat st {};
                if (::fstat(self->fd.get(), &st) != 0) return -1;
                base = static_cast<std::uint64_t>(st.st_size);
                break;
            }
            default: return -1;
        }
        // No bound is checked here: a position past the end is accepted, and a read there delivers
        // nothing.
        self->position = base + offset;
        return 0;
    }
    // The descriptor belongs to the Reader and stays open. The constructor relies on this, since
    // it still examines the file with isEmptyZip after minizip has given up on it.
    static int close(voidpf, voidpf) { return 0; }
    static int testError(voidpf, voidpf stream) { return static_cast<Reader*>(stream)->error; }
};

std::shared_ptr<ISourceArchive> openSourceArchive(const fs::path& path) {
    // Without O_NONBLOCK a pipe at the path would hold the open until some writer came.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) failOpen(path);
    return SourceArchiveMZ::create(std::move(fd), path);
}

// The caller keeps its own descriptor and may close it at once. The duplicate shares the file
// offset with it, which does no harm because the Reader uses pread alone.
std::shared_ptr<ISourceArchive> openSourceArchive(int fd, const fs::path& name) {
    utils::UniqueFd own(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    if (!own) failOpen(name);
    return SourceArchiveMZ::create(std::move(own), name);
}

// The archive is owned by a shared_ptr from the start, because openStream calls shared_from_this.
std::shared_ptr<SourceArchiveMZ> SourceArchiveMZ::create(utils::UniqueFd fd, const fs::path& name) {
    return std::shared_ptr<SourceArchiveMZ>(new SourceArchiveMZ(std::move(fd), name));
}

SourceArchiveMZ::SourceArchiveMZ(utils::UniqueFd fd, const fs::path& name)
        : name_(name), reader_(std::make_unique<Reader>()) {
    struct stat st {};
    // Checked on the open descriptor and not on the path, so the file tested is the file read.
    // Folders, pipes and devices are refused.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) failOpen(name_);
    reader_->fd = std::move(fd);
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Reader::open;
    functions.zread_file = &Reader::read;
    functions.zwrite_file = &Reader::write;
    functions.ztell64_file = &Reader::tell;
    functions.zseek64_file = &Reader::seek;
    functions.zclose_file = &Reader::close;
    functions.zerror_file = &Reader::testError;
    // minizip keeps this raw pointer, so the Reader must live at least as long as zip_.
    functions.opaque = reader_.get();
    zip_ = unzOpen2_64(name_.c_str(), &functions);
    // minizip cannot find an end record at the very start of the file, which is where a ZIP
    // without entries has it; such a file is an archive, only an empty one.
    if (!zip_ && !isEmptyZip(reader_->fd.get(), static_cast<std::uint64_t>(st.st_size))) failOpen(name_);
}

SourceArchiveMZ::~SourceArchiveMZ() {
    // The destructor's body runs before the members are destroyed, so reader_ is still there for
    // the callbacks. zip_ is null for an empty archive.
    if (zip_) unzClose(zip_);
}

std::shared_ptr<data::ANode> SourceArchiveMZ::readContents() {
    // The walk moves minizip's current entry and would pull it from under a stream that is being
    // read.
    if (holder_.load()) throw install_exception("Logic error: archive backend already acquired");
    // An archive without entries could be opened with a null zip_, but listing it fails here.
    if (!zip_ || unzGoToFirstFile(zip_) != UNZ_OK) throw std::runtime_error("Failed to read archive contents");
    auto root = data::ANode::makeNode(std::string(), data::kDirectoryNode);
    // Filled apart from files_, so a listing that fails halfway leaves the earlier index and
    // listed_ as they were.
    std::unordered_map<std::string, EntryRef> files;
    std::vector<char> buffer(kMaxNameBytes + 1);
    for (;;) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip_, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
            throw std::runtime_error("Error reading archive contents");
        const std::size_t length = std::min<std::size_t>(info.size_filename, kMaxNameBytes);
        const std::string name(buffer.data(), length);

        Rights permissions = 0;
        unsigned long unixType = 0;
        // The high byte of the version field names the system that made the entry. Only for Unix
        // and macOS are the upper 16 bits of the attributes taken as a file mode; other entries
        // keep permissions and type 0.
        const unsigned long madeOn = (info.version >> 8) & 0xff;
        if (madeOn == kMadeOnUnix || madeOn == kMadeOnMacOsX) {
            // With attributes 0x81A40000 the upper half is 0100644 in octal: the permissions
            // become 0644 and the type below S_IFREG.
            permissions = static_cast<Rights>((info.external_fa >> 16) & 0x1FF);
            unixType = (info.external_fa >> 16) & S_IFMT;
        }
        // Without the flag the encoding of the name is unknown, so only ASCII, which reads the
        // same in the usual code pages, is accepted.
        if (info.flag & kUtf8NameFlag) {
            if (!utils::isValidUtf8(name)) throw std::runtime_error("Invalid UTF-8 in an archive file name");
        } else {
            for (unsigned char c : name)
                if (c >= 0x80)
                    throw std::runtime_error(
                        "Only ASCII characters allowed in the archive file names unless encoded as utf-8");
        }
        checkEntryName(name, info.size_filename);
        // A link or a device entry would let the package write through it.
        if (unixType != 0 && unixType != S_IFREG && unixType != S_IFDIR)
            throw install_exception("Only files and folders are allowed in the archive: %1%", fs::path(name));

        // Either sign is enough, the attribute or a trailing separator. back() needs the name not
        // to be empty, which checkEntryName has ensured.
        const bool directory = (info.external_fa & kDosDirectoryAttribute) != 0 || data::isSeparator(name.back());
        const int kind = directory ? data::kDirectoryNode : data::kFileNode;
        auto node = root->getOrCreatePath(name, kind);
        // The path may already be in the tree with the other kind, for instance "a" as a file
        // after "a/b" made it a folder, so the kind is compared after the lookup.
        if (node->kind() != kind) {
            if (directory) data::throwStemKindMismatch(node->name());
            throw install_exception("FSNode kind mismatch: leaf node requested, but a stem node %1% already exists",
                                    fs::path(node->name()));
        }
        if (!directory && node->entryName())
            throw install_exception("The archive holds two files at the path %1%", fs::path(node->fullPath('/')));
        // A folder may be listed more than once; the last entry then sets its size, permissions
        // and name.
        node->setSize(info.uncompressed_size);
        node->setPermissions(permissions);
        node->setEntryName(name);
        if (!directory) {
            checkLocalName(name);
            unz64_file_pos position{};
            if (unzGetFilePos64(zip_, &position) != UNZ_OK) throw std::runtime_error("Error reading archive contents");
            // The key is the path joined with '/', the same form that findFile builds. The saved
            // position lets a stream jump to its entry without walking the directory again.
            files[node->fullPath('/')] = EntryRef{position.pos_in_zip_directory, position.num_of_file};
        }

        const int next = unzGoToNextFile(zip_);
        if (next == UNZ_END_OF_LIST_OF_FILE) break;
        if (next != UNZ_OK) throw std::runtime_error("Error reading archive contents");
    }
    files_ = std::move(files);
    listed_ = true;
    return root;
}

void SourceArchiveMZ::checkLocalName(const std::string& name) {
    // Extractors disagree on which of the two names counts; a package whose names differ could
    // look harmless in one listing and write elsewhere in another.
    if (unzOpenCurrentFile(zip_) != UNZ_OK) return;  // an entry that cannot be opened fails when a stream opens it
    // The data offset and the extra field's length can be had only while the entry is open, so
    // both are fetched before it is closed.
    const ZPOS64_T data = unzGetCurrentFileZStreamPos64(zip_);
    const int extra = unzGetLocalExtrafield(zip_, nullptr, 0);
    unzCloseCurrentFile(zip_);
    // The local header is 30 fixed bytes, the name and the extra field, followed by the data. For
    // a 5-byte name, no extra field and data at 135, `before` is 35, the header starts at 100 and
    // the name at 130.
    const std::uint64_t before = 30 + name.size() + static_cast<std::uint64_t>(extra < 0 ? 0 : extra);
    std::string local(name.size(), '\0');
    // The test of `data` against `before` keeps the unsigned subtraction from wrapping. readCached
    // takes its own offset and leaves the position minizip works with unchanged.
    const bool readable = extra >= 0 && data >= before &&
                          reader_->readCached(local.data(), local.size(), data - before + 30) == local.size();
    if (!readable || local != name)
        throw install_exception("The archive entry %1% has another name in its local header", fs::path(name));
}

// Splitting the name and joining it with '/' makes "dir\file" and "dir/file" the same key. A name
// that cannot be split counts as not found. The pointer leads into files_ and holds only until the
// next listing replaces it.
const SourceArchiveMZ::EntryRef* SourceArchiveMZ::findFile(const std::string& name) {
    std::string key;
    try {
        const data::TreePath parts = data::splitTreePath(name);
        for (const auto& element : parts.elements) {
            if (!key.empty()) key.push_back('/');
            key += element;
        }
    } catch (const install_exception&) {
        return nullptr;
    }
    const auto found = files_.find(key);
    return found == files_.end() ? nullptr : &found->second;
}

std::shared_ptr<IDataStream> SourceArchiveMZ::openStream(const std::string& name) {
    auto self = shared_from_this();
    // The tree is discarded; the call is made for files_ and for the checks, so no stream exists
    // before the whole listing has passed them.
    if (!listed_) readContents();
    // The stream shares ownership of the archive, which therefore outlives it even if the caller
    // lets go first.
    return std::make_shared<ArchiveStreamMZ>(std::move(self), name);
}

// Succeeds only when nobody holds the archive, so a stream that is already open cannot claim it a
// second time either.
bool SourceArchiveMZ::claim(ArchiveStreamMZ* stream) noexcept {
    ArchiveStreamMZ* expected = nullptr;
    return holder_.compare_exchange_strong(expected, stream);
}

// Clears the holder only if it is this stream; otherwise nothing changes and the result is false.
bool SourceArchiveMZ::release(ArchiveStreamMZ* stream) noexcept {
    ArchiveStreamMZ* expected = stream;
    return holder_.compare_exchange_strong(expected, nullptr);
}

ArchiveStreamMZ::ArchiveStreamMZ(std::shared_ptr<SourceArchiveMZ> archive, std::string name)
        : archive_(std::move(archive)), name_(std::move(name)) {}

// Covers a stream dropped without close, which would otherwise block the archive for all later
// ones. The result of closing the entry is ignored, as a destructor should not throw.
ArchiveStreamMZ::~ArchiveStreamMZ() {
    if (archive_->isHolder(this)) {
        unzCloseCurrentFile(archive_->zip_);
        archive_->release(this);
    }
}

void ArchiveStreamMZ::open() {
    // The claim comes before anything else, because the calls below move the current entry that
    // another stream may be reading.
    if (!archive_->claim(this)) throw install_exception("Logic error: archive backend already acquired");
    const auto* entry = archive_->findFile(name_);
    unz_file_info64 info{};
    bool ok = false;
    if (entry) {
        const unz64_file_pos position{entry->directoryOffset, entry->fileNumber};
        ok = unzGoToFilePos64(archive_->zip_, &position) == UNZ_OK &&
             unzGetCurrentFileInfo64(archive_->zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
             unzOpenCurrentFile(archive_->zip_) == UNZ_OK;
    }
    if (!ok) {
        // A failed open has to give the archive back, or no other stream could be opened after it.
        archive_->release(this);
        throw install_exception("Failed to locate/extract the requested file: %1%", fs::path(name_));
    }
    size_ = info.uncompressed_size;
    // Kept beside size_, which close resets to 0 before the delivered bytes are compared with the
    // declared size.
    declared_ = info.uncompressed_size;
    delivered_ = 0;
    atEnd_ = false;
}

std::uint64_t ArchiveStreamMZ::read(char* buffer, std::uint64_t n) {
    if (!archive_->isHolder(this)) throw install_exception("Error extracting file %1%", fs::path(name_));
    // The cap of 1 GiB keeps the count within minizip's unsigned argument and int result. A larger
    // request gets fewer bytes than it asked for, so callers have to loop.
    const unsigned chunk = static_cast<unsigned>(std::min<std::uint64_t>(n, 1u << 30));
    const int got = unzReadCurrentFile(archive_->zip_, buffer, chunk);
    if (got < 0) throw install_exception("Error extracting file %1%", fs::path(name_));
    // A request for 0 bytes also returns 0 but says nothing about the end, hence the test of
    // `chunk`.
    if (got == 0 && chunk > 0) atEnd_ = true;
    delivered_ += static_cast<std::uint64_t>(got);
    return static_cast<std::uint64_t>(got);
}

void ArchiveStreamMZ::close() {
    size_ = 0;
    // Only the holder may close the reader's current entry: another stream's entry stays open.
    if (!archive_->isHolder(this))
        throw install_exception("Logic error: archive backend released by a different holder");
    // The result is kept and not thrown at once, so that the archive is released even when the
    // checksum is wrong.
    bool ok = unzCloseCurrentFile(archive_->zip_) == UNZ_OK;
    // The reader checks the checksum only when the declared size was reached; data that ends
    // early must not pass for the whole file.
    if (atEnd_ && delivered_ != declared_) ok = false;
    if (!archive_->release(this))
        throw install_exception("Logic error: archive backend released by a different holder");
    // A stream closed before its end was seen is not an error: with 60 of 100 bytes read and no
    // read returning 0, atEnd_ is false. If a read did return 0 after those 60, this throws.
    if (!ok) throw install_exception("Error closing file %1%", fs::path(name_));
}

}  // namespace bw::bm::install
