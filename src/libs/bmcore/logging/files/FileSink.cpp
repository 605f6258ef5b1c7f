#include "bmcore/logging/files/FileSink.h"

#include <algorithm>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <system_error>

#include "bmcore/logging/LoggingSetup.h"
#include "bmcore/logging/files/FolderUtils.h"
#include "bmcore/logging/files/TextFileBackendPermissions.h"

namespace bw::bm::loggingutils {

namespace fs = std::filesystem;
namespace sinks = boost::log::sinks;

namespace {

// Deletes the lowest-numbered log files beyond `keep`. Files go by their number, not by Boost's
// collector, which orders the files it finds on a restart by modification time in whole seconds:
// the last two files of a run that rotated and ended (or crashed) within one second tie, and the
// collector could delete the newer one, the record of what happened just before the restart.
void trimNumberedFiles(const fs::path& folder, const std::string& extension, std::size_t keep) {
    std::map<unsigned long long, fs::path> numbered;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const std::string name = entry.path().filename().string();
        if (name.size() <= extension.size() ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        const std::string digits = name.substr(0, name.size() - extension.size());
        if (digits.size() < 3 || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        numbered.emplace(std::stoull(digits), entry.path());
    }
    for (auto it = numbered.begin(); numbered.size() > keep; it = numbered.erase(it)) fs::remove(it->second);
}

}  // namespace

void text_file_backend_permissions::consume(const boost::log::record_view& rec, const string_type& formatted) {
    text_file_backend::consume(rec, formatted);
    // Files are opened lazily by the first record and again after each rotation.
    const boost::filesystem::path current = get_current_file_name();
    if (!current.empty() && current != appliedTo_) {
        detail::applyPermissions(fs::path(current.string()), filePermissions);
        appliedTo_ = current;
        permissionsApplied = true;
    }
}

void addFileSink(const std::string& module, const LoggingGroup& group, LoggingSetup& setup,
                 const OpenHandler& openHandler, const FileSinkSettings& settings) {
    // Paths are UTF-8 here: the module name joins the session folder unchanged.
    makeFileSink(group.path / fs::path(module), setup, openHandler, settings);
}

void makeFileSink(const fs::path& moduleFolder, LoggingSetup& setup, const OpenHandler& openHandler,
                  const FileSinkSettings& settings) {
    detail::createFolders(moduleFolder);
    // The elevated service writes here too: never into a folder that a link redirects.
    if (fs::is_symlink(fs::symlink_status(moduleFolder)))
        throw fs::filesystem_error("Log module folder is a link", moduleFolder,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    detail::applyPermissions(moduleFolder, settings.folderPermissions);

    const int fileCount = settings.fileCount > 0 ? settings.fileCount : 1;
    const auto rotationSize = static_cast<std::uintmax_t>(settings.totalBytes / fileCount);
    const boost::filesystem::path folder(moduleFolder.string());
    const boost::filesystem::path pattern = folder / ("%3N" + settings.extension);

    auto backend = boost::make_shared<text_file_backend_permissions>(settings.filePermissions);
    backend->set_file_name_pattern(pattern);
    backend->set_open_mode(std::ios_base::out | std::ios_base::trunc);
    backend->set_rotation_size(rotationSize);
    backend->auto_flush(true);
    backend->set_auto_newline_mode(sinks::insert_if_missing);
    backend->enable_final_rotation(true);
    // The collector deletes nothing by count (see trimNumberedFiles): each newly opened file
    // leaves room for itself by deleting the lowest-numbered files beyond fileCount.
    backend->set_file_collector(
        sinks::file::make_collector(boost::log::keywords::target = folder, boost::log::keywords::min_free_space = 1));
    trimNumberedFiles(moduleFolder, settings.extension, static_cast<std::size_t>(fileCount - 1));
    // Registers the files of an earlier run in this session and continues their numbering.
    backend->scan_for_files(sinks::file::scan_matching, true);
    backend->set_open_handler([openHandler, moduleFolder, extension = settings.extension,
                               keep = static_cast<std::size_t>(fileCount)](std::ostream& out) {
        try {
            trimNumberedFiles(moduleFolder, extension, keep);
        } catch (const fs::filesystem_error&) {
            // An old file that cannot be deleted now goes at the next opening; logging goes on.
        }
        if (openHandler) openHandler(out);
    });

    setup.addSink(boost::make_shared<sinks::synchronous_sink<text_file_backend_permissions>>(backend));
}

}  // namespace bw::bm::loggingutils
