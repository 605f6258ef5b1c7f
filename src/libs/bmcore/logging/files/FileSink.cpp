/*
 * Prepares the module folder first (creation, link check, mode), then translates the settings into
 * rotation options and hands the finished sink to setup.addSink, so a folder error throws before
 * the set-up is touched.
 */
#include "bmcore/logging/files/FileSink.h"

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <system_error>

#include "bmcore/logging/LoggingSetup.h"
#include "bmcore/logging/files/FolderUtils.h"
#include "bmcore/logging/files/RotatingLogFiles.h"

namespace bw::bm::loggingutils {

namespace fs = std::filesystem;
namespace sinks = boost::log::sinks;

void addFileSink(const std::string& module, const LoggingGroup& group, LoggingSetup& setup,
                 const OpenHandler& openHandler, const FileSinkSettings& settings) {
    // Paths are UTF-8 here: the module name joins the session folder unchanged.
    makeFileSink(group.path / fs::path(module), setup, openHandler, settings);
}

void makeFileSink(const fs::path& moduleFolder, LoggingSetup& setup, const OpenHandler& openHandler,
                  const FileSinkSettings& settings) {
    // createFolders accepts a link that leads to a folder, because its directory tests follow
    // links; the check below is what refuses it.
    detail::createFolders(moduleFolder);
    // The elevated service writes here too: never into a folder that a link redirects.
    if (fs::is_symlink(fs::symlink_status(moduleFolder)))
        throw fs::filesystem_error("Log module folder is a link", moduleFolder,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // Needed for a folder that was already there: createFolders gives a mode only to the folders
    // it makes.
    detail::applyPermissions(moduleFolder, settings.folderPermissions);

    // Zero or less counts as one file, which keeps the division below defined.
    const int fileCount = settings.fileCount > 0 ? settings.fileCount : 1;
    RotatingLogFiles::Options options;
    options.folder = moduleFolder;
    options.extension = settings.extension;
    // Integer division drops the remainder: 1048576 bytes over 3 files gives 349525 each, 1048575
    // together.
    options.rotationSize = static_cast<std::uintmax_t>(settings.totalBytes / fileCount);
    options.fileCount = static_cast<std::size_t>(fileCount);
    options.mode = static_cast<mode_t>(settings.filePermissions & fs::perms::mask) & 0755;  // never writable by others
    options.openHandler = openHandler;
    options.keepFirstFile = settings.keepFirstFile;
    auto backend = boost::make_shared<RotatingLogFiles>(std::move(options));
    setup.addSink(boost::make_shared<sinks::synchronous_sink<RotatingLogFiles>>(backend));
}

}  // namespace bw::bm::loggingutils
