/*
 * Keeps packages and their numbered revisions as plain files below one root folder: an optional
 * package.json per package, and per revision a folder with revision.json, manifest.json and the
 * content, as content.tar.xz or as numbered files. A revision is either built complete from a
 * local folder, or starts pending from an uploaded manifest and becomes complete when its archive
 * or last file is stored. Lookups for serving return complete revisions only. Queries parse the
 * records from disk again. mutex_ guards those records; readPackage and newRevision take no lock
 * themselves and rely on their callers to hold it.
 */
#include "Catalogue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/model/VariableSource.h"
#include "common/tarxzer/ArchiveWriter.h"

namespace bw::webstandin {

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using json = nlohmann::json;

// Reads the whole file into memory, in binary mode so that sizes and hashes match the bytes on
// disk. An empty file gives an empty string, which json::parse then rejects with an exception.
std::string catalogueReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written aside and renamed, so that a reader never sees half a file.
void catalogueWriteFile(const fs::path& path, const std::string& bytes) {
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the old file in one step.
    const fs::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes the buffered bytes out now, so that a full disk shows in the stream's state at
        // the check below. Left to the destructor, the error would go unnoticed and the rename
        // would publish a short file.
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::rename(temporary, path);
}

std::string catalogueNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the caller's struct, unlike gmtime with its shared one, so parallel requests
    // do not disturb each other. The text takes 20 characters and a terminating zero, which fits
    // the buffer.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The keys must stay in step with revisionFromJson, which reads the same record back; a key
// renamed on one side only would throw there or silently fall back to a default.
json revisionToJson(const RevisionInfo& r) {
    return {{"id", r.id},
            {"sequence", r.sequence},
            {"revision_format", r.format},
            {"created_at", r.createdAt},
            {"origin", r.origin},
            {"complete", r.complete},
            {"file_count", r.fileCount},
            {"content_size", r.contentSize},
            {"archive_size", r.archiveSize},
            {"constraints", r.constraints},
            {"files", r.fileNames}};
}

// Only id, sequence and revision_format are required; a record without one of them throws. The
// other fields have defaults, and a missing "complete" reads as false, which keeps the revision
// out of revision().
RevisionInfo revisionFromJson(const json& j) {
    RevisionInfo r;
    r.id = j.at("id").get<std::string>();
    r.sequence = j.at("sequence").get<std::int64_t>();
    r.format = j.at("revision_format").get<std::string>();
    r.createdAt = j.value("created_at", std::string());
    r.origin = j.value("origin", std::string("folder"));
    r.complete = j.value("complete", false);
    r.fileCount = j.value("file_count", std::uint64_t{0});
    r.contentSize = j.value("content_size", std::uint64_t{0});
    r.archiveSize = j.value("archive_size", std::uint64_t{0});
    r.constraints = j.value("constraints", json::object());
    r.fileNames = j.value("files", std::map<std::string, std::string>());
    return r;
}

// Every proper ancestor of a file's pattern except its first element is a folder of the revision,
// as the programs' own manifests list them.
void catalogueAddFolderChain(zep::Manifest& manifest, const std::string& fileKey) {
    // Cuts one element off the end per round. "${plugins}/Foo/a/b.txt" adds "${plugins}/Foo/a",
    // then "${plugins}/Foo", and stops at "${plugins}", which has no slash left. Files that share
    // a folder meet the same key again, and emplace leaves the existing entry alone.
    std::string folder = fileKey;
    for (;;) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return;
        folder.erase(slash);
        if (folder.find('/') == std::string::npos) return;  // the first element
        manifest.directories.emplace(zep::PatternSingular(folder), zep::FilePermissions{});
    }
}

std::uint64_t manifestContentSize(const zep::Manifest& manifest) {
    std::uint64_t total = 0;
    for (const auto& [key, entry] : manifest.files) total += entry.size;
    return total;
}

}  // namespace

// Package and revision ids become folder names, so this check is what keeps a path inside the
// root: no slash can pass, and the ban on a leading dot excludes "." and "..". Explicit character
// ranges keep the result independent of the locale.
void checkCatalogueName(const std::string& name, const std::string& what) {
    const bool plain =
        !name.empty() && name.size() <= 64 && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                   c == '-';
        });
    if (!plain)
        throw std::invalid_argument("Invalid " + what + " \"" + name +
                                    "\": use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'.");
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Writes the high half of the byte first: 0x3a becomes "3" and then "a". The 32 bytes of a
        // SHA-256 digest give 64 lowercase characters.
        text.push_back(hexDigits[digest[i] >> 4]);
        text.push_back(hexDigits[digest[i] & 15]);
    }
    return text;
}

Catalogue::Catalogue(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

// Every path of a package is built through here, so an invalid id throws before the disk is
// touched.
fs::path Catalogue::packageFolder(const std::string& packageId) const {
    checkCatalogueName(packageId, "package id");
    return root_ / packageId;
}

fs::path Catalogue::revisionFolder(const std::string& packageId, const std::string& revisionId) const {
    checkCatalogueName(revisionId, "revision id");
    return packageFolder(packageId) / revisionId;
}

// Takes no lock, so the caller must hold mutex_. Returns nothing if the package has no folder; a
// folder without package.json is still a package, named after its id.
std::optional<PackageInfo> Catalogue::readPackage(const std::string& id) const {
    const fs::path folder = packageFolder(id);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    PackageInfo info;
    info.id = id;
    info.name = id;
    if (fs::exists(folder / "package.json", ec)) {
        const json described = json::parse(catalogueReadFile(folder / "package.json"));
        info.name = described.value("name", id);
        info.description = described.value("description", std::string());
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        // A revision folder counts only once it has a revision.json. The methods that create
        // revisions write that record last, so a half-built folder is passed over here.
        if (!entry.is_directory() || !fs::exists(entry.path() / "revision.json")) continue;
        info.revisions.push_back(revisionFromJson(json::parse(catalogueReadFile(entry.path() / "revision.json"))));
    }
    // Folder iteration has no defined order. revision() depends on ascending sequence to find the
    // latest, and comparing numbers puts r10 after r9, where comparing ids as text would not.
    std::sort(info.revisions.begin(), info.revisions.end(),
              [](const RevisionInfo& a, const RevisionInfo& b) { return a.sequence < b.sequence; });
    return info;
}

std::vector<PackageInfo> Catalogue::packages() const {
    std::lock_guard lock(mutex_);
    std::vector<PackageInfo> all;
    for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || name.empty() || name.front() == '.') continue;
        try {
            checkCatalogueName(name, "package id");
        } catch (const std::invalid_argument&) {
            // A folder whose name could not be a package id is skipped, so that a stray one below
            // the root does not make the whole listing fail.
            continue;
        }
        if (auto info = readPackage(name)) all.push_back(std::move(*info));
    }
    std::sort(all.begin(), all.end(), [](const PackageInfo& a, const PackageInfo& b) { return a.id < b.id; });
    return all;
}

std::optional<PackageInfo> Catalogue::package(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return readPackage(id);
}

// Takes no lock itself, since package() takes it and returns a copy to search.
std::optional<RevisionInfo> Catalogue::revision(const std::string& packageId, const std::string& revisionId) const {
    const auto info = package(packageId);
    if (!info) return std::nullopt;
    const RevisionInfo* found = nullptr;
    // The loop runs to the end and keeps the last match, so "latest" gives the complete revision
    // with the highest sequence. With r1 and r2 complete and r3 pending, "latest" gives r2, and
    // asking for r3 gives nothing.
    for (const auto& r : info->revisions)
        if (r.complete && (revisionId == "latest" || r.id == revisionId)) found = &r;
    return found ? std::optional<RevisionInfo>(*found) : std::nullopt;
}

// Unlike revision(), this also finds pending revisions, but it gives "latest" no special meaning.
std::optional<RevisionInfo> Catalogue::anyRevision(const std::string& packageId, const std::string& revisionId) const {
    const auto info = package(packageId);
    if (!info) return std::nullopt;
    for (const auto& r : info->revisions)
        if (r.id == revisionId) return r;
    return std::nullopt;
}

json Catalogue::manifest(const std::string& packageId, const std::string& revisionId) const {
    return json::parse(catalogueReadFile(revisionFolder(packageId, revisionId) / "manifest.json"));
}

fs::path Catalogue::archivePath(const std::string& packageId, const std::string& revisionId) const {
    return revisionFolder(packageId, revisionId) / "content.tar.xz";
}

// Goes through revision(), so files of a pending revision are not handed out and "latest" works.
// The key is only looked up in fileNames and the stored name forms the path, so the key's own text
// does not reach the file system. An archive revision has no names recorded and gives nothing.
std::optional<fs::path> Catalogue::filePath(const std::string& packageId, const std::string& revisionId,
                                            const std::string& key) const {
    const auto r = revision(packageId, revisionId);
    if (!r) return std::nullopt;
    const auto it = r->fileNames.find(key);
    if (it == r->fileNames.end()) return std::nullopt;
    return revisionFolder(packageId, r->id) / "files" / it->second;
}

void Catalogue::describe(const std::string& packageId, const std::string& name, const std::string& description) {
    std::lock_guard lock(mutex_);
    const fs::path folder = packageFolder(packageId);
    fs::create_directories(folder);
    catalogueWriteFile(folder / "package.json", json{{"name", name}, {"description", description}}.dump(2) + "\n");
}

// The caller must hold mutex_ until the revision is recorded, or two callers could pick the same
// number. This creates the folder but no revision.json, so the revision stays unseen until
// writeRevision.
RevisionInfo Catalogue::newRevision(const std::string& packageId, const std::string& format,
                                    const std::string& origin) {
    const fs::path folder = packageFolder(packageId);
    fs::create_directories(folder);
    std::int64_t sequence = 1;
    // One more than the highest recorded sequence, not the count: with r1 and r3 present the next
    // is r4. A new package starts at r1.
    if (const auto info = readPackage(packageId))
        for (const auto& r : info->revisions) sequence = std::max(sequence, r.sequence + 1);
    RevisionInfo r;
    r.sequence = sequence;
    r.id = "r" + std::to_string(sequence);
    r.format = format;
    r.origin = origin;
    r.createdAt = catalogueNow();
    fs::create_directories(folder / r.id);
    return r;
}

void Catalogue::writeRevision(const std::string& packageId, const RevisionInfo& info) const {
    catalogueWriteFile(revisionFolder(packageId, info.id) / "revision.json", revisionToJson(info).dump(2) + "\n");
}

RevisionInfo Catalogue::addFromFolder(const std::string& packageId, const fs::path& folder,
                                      const std::string& installFolder) {
    // The name must be a single path element, as it is placed between "${plugins}/" and the file's
    // relative path. "${" is refused because the patterns built below would read it as the start
    // of a variable.
    if (installFolder.empty() || installFolder.find('/') != std::string::npos ||
        installFolder.find("${") != std::string::npos || installFolder == "." || installFolder == "..")
        throw std::invalid_argument("Invalid install folder name \"" + installFolder + "\".");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw std::invalid_argument("No folder at " + folder.string());

    // The files in a stable order, each refused unless it is a plain file.
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status looks at the entry itself and does not follow links, so a symbolic link
        // is neither a folder nor a regular file here and is refused below.
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) continue;
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (!fs::is_regular_file(status)) throw std::invalid_argument("Not a plain file: " + it->path().string());
        files.emplace_back("${plugins}/" + installFolder + "/" + relative, it->path());
    }
    if (files.empty()) throw std::invalid_argument("No files below " + folder.string());
    // Iteration order varies between file systems; sorting by key makes the order of the archive's
    // entries depend on the names alone.
    std::sort(files.begin(), files.end());

    zep::Manifest manifest;
    manifest.templ.variables.emplace("plugins", zep::StringVariableSource("${app_install}/Plug-ins"));
    manifest.templ.paths.insert(zep::PatternValue("${plugins}/" + installFolder + "/${expr:**}"));
    // Reads and hashes one file at a time, before the lock is taken and a revision folder exists,
    // so an unreadable file fails without leaving anything behind.
    for (const auto& [key, source] : files) {
        const std::string bytes = catalogueReadFile(source);
        catalogueAddFolderChain(manifest, key);
        manifest.files.emplace(zep::PatternSingular(key),
                               zep::Manifest::FileEntry{zep::FilePermissions{}, sha256Hex(bytes), bytes.size()});
    }

    std::lock_guard lock(mutex_);
    RevisionInfo r = newRevision(packageId, "archive", "folder");
    const fs::path target = revisionFolder(packageId, r.id);
    try {
        {
            // The inner block destroys the writer before the rename. The archive gets its final
            // name only after close(), so content.tar.xz is not visible half written.
            bw::bm::tarxzer::ArchiveWriter writer(target / "content.tar.xz.part");
            for (const auto& [key, source] : files) writer.addEntry(key, source);
            writer.close();
        }
        fs::rename(target / "content.tar.xz.part", target / "content.tar.xz");
        catalogueWriteFile(target / "manifest.json", json(manifest).dump(2) + "\n");
        r.complete = true;
        r.fileCount = manifest.files.size();
        r.contentSize = manifestContentSize(manifest);
        r.archiveSize = fs::file_size(target / "content.tar.xz");
        // Written last, when the archive and the manifest are in place, since this record is what
        // makes the revision visible.
        writeRevision(packageId, r);
    } catch (...) {
        // Removes the new folder whole. The overload with ec reports a failed removal there and
        // does not throw, so the caller gets the original exception.
        fs::remove_all(target, ec);
        throw;
    }
    return r;
}

RevisionInfo Catalogue::createPending(const std::string& packageId, const json& manifestJson, const std::string& format,
                                      const json& constraints, std::uint64_t archiveSize) {
    // Read with the programs' own reader: what they cannot read later is refused now.
    zep::Manifest manifest;
    from_json(manifestJson, manifest);
    if (manifest.files.empty()) throw std::invalid_argument("The manifest lists no files.");
    if (format != "archive" && format != "file-reference")
        throw std::invalid_argument("Unknown revision format \"" + format + "\".");
    if (format == "archive" && archiveSize == 0) throw std::invalid_argument("The archive's size is missing.");

    std::lock_guard lock(mutex_);
    // An upload may name a package that does not exist yet; it is created with its id as the name.
    // An existing package keeps its description.
    if (!readPackage(packageId)) {
        const fs::path folder = packageFolder(packageId);
        fs::create_directories(folder);
        catalogueWriteFile(folder / "package.json",
                           json{{"name", packageId}, {"description", "Made with Brindle Manager."}}.dump(2) + "\n");
    }
    RevisionInfo r = newRevision(packageId, format, "upload");
    // The counts come from the manifest and archiveSize from the caller, as no content has
    // arrived. storeArchive later holds the upload to that announced size.
    r.fileCount = manifest.files.size();
    r.contentSize = manifestContentSize(manifest);
    r.archiveSize = archiveSize;
    // Constraints that are not an object, null for instance, are stored as an empty object.
    r.constraints = constraints.is_object() ? constraints : json::object();
    if (format == "file-reference") {
        std::size_t n = 0;
        // Files are stored as "0", "1", "2" in the manifest's order, because the keys are patterns
        // with slashes and variables. storeFile and filePath use this map to get from key to name.
        for (const auto& [key, entry] : manifest.files) r.fileNames[key.text()] = std::to_string(n++);
        fs::create_directories(revisionFolder(packageId, r.id) / "files");
    }
    // Stores the manifest as it was sent, not the parsed form, so fields the reader ignores
    // survive. It precedes revision.json because storeFile needs it for any revision it can find.
    catalogueWriteFile(revisionFolder(packageId, r.id) / "manifest.json", manifestJson.dump(2) + "\n");
    writeRevision(packageId, r);
    return r;
}

void Catalogue::storeArchive(const std::string& packageId, const std::string& revisionId, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const auto info = readPackage(packageId);
    if (!info) throw std::runtime_error("No package " + packageId);
    // Iterates by value because info is const and the matching record is changed before it is
    // written back.
    for (RevisionInfo r : info->revisions) {
        if (r.id != revisionId) continue;
        if (r.complete || r.format != "archive") throw std::runtime_error("The revision takes no archive.");
        if (bytes.size() != r.archiveSize)
            throw std::runtime_error("The archive has " + std::to_string(bytes.size()) + " bytes, not the " +
                                     std::to_string(r.archiveSize) + " announced.");
        // The archive is written before the record says complete; a failed write therefore leaves
        // the revision pending, and the upload can be repeated.
        catalogueWriteFile(revisionFolder(packageId, r.id) / "content.tar.xz", bytes);
        r.complete = true;
        writeRevision(packageId, r);
        return;
    }
    throw std::runtime_error("No revision " + revisionId);
}

void Catalogue::storeFile(const std::string& packageId, const std::string& revisionId, const std::string& key,
                          const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const auto info = readPackage(packageId);
    if (!info) throw std::runtime_error("No package " + packageId);
    for (RevisionInfo r : info->revisions) {
        if (r.id != revisionId) continue;
        const auto name = r.fileNames.find(key);
        // A complete revision accepts no more files. While it is pending, a key may be sent again
        // and replaces the stored file.
        if (r.complete || name == r.fileNames.end()) throw std::runtime_error("The revision takes no file " + key);
        zep::Manifest manifest;
        from_json(json::parse(catalogueReadFile(revisionFolder(packageId, r.id) / "manifest.json")), manifest);
        const auto entry = manifest.files.find(zep::PatternSingular(key));
        // Compares the size first, so a wrong length is refused without hashing. The file is
        // written only if the hash matches as well.
        if (entry == manifest.files.end() || entry->second.size != bytes.size() ||
            entry->second.hash != sha256Hex(bytes))
            throw std::runtime_error("The file " + key + " differs from its manifest entry.");
        const fs::path files = revisionFolder(packageId, r.id) / "files";
        catalogueWriteFile(files / name->second, bytes);
        bool all = true;
        // Completeness is judged from the disk, not from a counter, so files may come in any order
        // or twice. With "0" and "2" stored the revision stays pending, and storing "1" completes
        // it. An unfinished "1.part" does not count as "1".
        for (const auto& [k, n] : r.fileNames) all = all && fs::exists(files / n);
        if (all) {
            r.complete = true;
            writeRevision(packageId, r);
        }
        return;
    }
    throw std::runtime_error("No revision " + revisionId);
}

}  // namespace bw::webstandin
