#include "install/ExecutiveT.h"

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Journal.h"
#include "common/QuotedPath.h"
#include "common/Utf8.h"
#include "install/ContainerStream.h"
#include "install/ExecutiveCommit.h"
#include "install/InstallException.h"

#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

// Records are data, readable by all and written by root alone (the service's folders hold 0644 files).
constexpr Rights kTextFileRights = 0644;

// Length of the UTF-8 sequence that a lead byte starts; 1 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string pathText(const fs::path& path) {
    const std::string bytes = path.string();
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequenceLength(static_cast<unsigned char>(bytes[i]));
        if (i + n <= bytes.size() && utils::isValidUtf8(bytes.substr(i, n))) {
            text.append(bytes, i, n);
            i += n;
        } else {
            ++i;
        }
    }
    return text;
}

ExecutiveT::ExecutiveT(const Configuration& configuration, std::uint64_t transactionId,
                       std::shared_ptr<FSManager> fsManager)
        : fsManager_(std::move(fsManager)),
          journal_(std::make_unique<transactional::Journal>(transactional::ExistingFile{},
                                                            transactionJournalPath(configuration, transactionId))) {
    if (!fsManager_) throw std::invalid_argument("The executive needs a file-system manager.");
    detail::refuseIfRollbackBegan(*journal_, transactionId);
}

ExecutiveT::~ExecutiveT() = default;

void ExecutiveT::setProgress(ProgressFunction progress) { progress_ = std::move(progress); }

void ExecutiveT::report(std::uint64_t units) {
    if (progress_) progress_(units);
}

bool ExecutiveT::entryPresent(const fs::path& path) const {
    // Unknown counts as absent: the step that follows gives its own error.
    fs::file_type type = fs::file_type::not_found;
    return fsManager_->entryType(path, type) == FSResult::Ok;
}

void ExecutiveT::visitCreateDirectory(const exec_commands::CreateDirectory& command) {
    LOG(info) << "[install] Exec: CreateDirectory " << utils::quotedPath(command.path);
    // Journalled before it exists, so that a crash right after the creation still undoes it; a
    // folder that was there already is not ours to remove.
    if (!entryPresent(command.path)) journal_->recordDirectoryNew(transactional::DirectoryNew{command.path});
    makeDirectory(command);
}

void ExecutiveT::makeDirectory(const exec_commands::CreateDirectory& command) {
    const FSResult r = fsManager_->createDirectory(command.path, {command.owner, command.rights});
    if (r != FSResult::Ok && r != FSResult::AlreadyExists)
        throw install_exception("An error occurred while trying to create directory %1%", pathText(command.path));
    report(command.weight());
}

void ExecutiveT::visitSetDirectory(const exec_commands::SetDirectory& command) {
    LOG(info) << "[install] Exec: SetDirectory " << utils::quotedPath(command.path);
    // A top-level folder stays on uninstall, but one this install makes goes with its rollback.
    if (!entryPresent(command.path)) journal_->recordDirectoryNew(transactional::DirectoryNew{command.path});
    const FSResult r = fsManager_->createDirectory(command.path, {command.owner, command.rights});
    if (r != FSResult::Ok && r != FSResult::AlreadyExists)
        throw install_exception("An error occurred while trying to create directory %1%", pathText(command.path));
    report(command.weight());
}

void ExecutiveT::visitCreateFile(const exec_commands::CreateFile& command) {
    LOG(info) << "[install] Exec: CreateFile " << utils::quotedPath(command.path);
    if (!command.data) throw install_exception("Error writing file %1%", pathText(command.path));
    visitDeleteFile(exec_commands::DeleteFile(command.path));
    journal_->recordFileNew(transactional::FileNew{command.path});
    writeNewFile(command);
}

void ExecutiveT::writeNewFile(const exec_commands::CreateFile& command) {
    // Made exclusively: a file that appeared at the path since it was cleared is not overwritten.
    const FSResult r = fsManager_->writeFile(command.path, *command.data, {command.owner, command.rights},
                                             [this](std::uint64_t bytes) { report(bytes); });
    if (r != FSResult::Ok) throw install_exception("Error writing file %1%", pathText(command.path));
}

void ExecutiveT::visitCommands(const std::vector<std::unique_ptr<const exec_commands::Command>>& commands) {
    if (runFoldersAndFiles(commands)) return;
    std::vector<const exec_commands::Command*> all;
    all.reserve(commands.size());
    for (const auto& command : commands) all.push_back(command.get());
    runCommands(all);
}

bool ExecutiveT::runFoldersAndFiles(const std::vector<std::unique_ptr<const exec_commands::Command>>& commands) {
    // Only a group of nothing but folders and files to create may have its folders made first:
    // any other command could depend on the order.
    std::vector<const exec_commands::CreateDirectory*> folders;
    std::vector<const exec_commands::Command*> files;
    for (const auto& command : commands) {
        const exec_commands::Command& c = *command;
        if (typeid(c) == typeid(exec_commands::CreateDirectory) || typeid(c) == typeid(exec_commands::SetDirectory))
            folders.push_back(static_cast<const exec_commands::CreateDirectory*>(&c));
        else if (typeid(c) == typeid(exec_commands::CreateFile))
            files.push_back(&c);
        else
            return false;
    }
    // The records of the folders that are not there yet, together; a record whose folder is never
    // made is undone as nothing.
    transactional::Journal::RecordList records;
    std::unordered_set<std::string> recorded;
    for (const exec_commands::CreateDirectory* folder : folders) {
        if (!entryPresent(folder->path) && recorded.insert(folder->path.native()).second)
            records.push_back(std::make_shared<transactional::DirectoryNew>(folder->path));
    }
    journal_->recordBatch(records);
    // In planned order: a folder before the folders inside it.
    for (const exec_commands::CreateDirectory* folder : folders) {
        LOG(info) << "[install] Exec: "
                  << (typeid(*folder) == typeid(exec_commands::SetDirectory) ? "SetDirectory " : "CreateDirectory ")
                  << utils::quotedPath(folder->path);
        makeDirectory(*folder);
    }
    runCommands(files);
    return true;
}

void ExecutiveT::runCommands(const std::vector<const exec_commands::Command*>& commands) {
    std::size_t i = 0;
    while (i < commands.size()) {
        // A run: consecutive files to create, each path once, all folders before them made.
        std::vector<const exec_commands::CreateFile*> run;
        std::unordered_set<std::string> paths;
        for (std::size_t j = i; j < commands.size(); ++j) {
            const exec_commands::Command& command = *commands[j];
            if (typeid(command) != typeid(exec_commands::CreateFile)) break;
            const auto& file = static_cast<const exec_commands::CreateFile&>(command);
            if (!file.data || !paths.insert(file.path.native()).second) break;
            run.push_back(&file);
        }
        if (run.size() < 2) {
            commands[i]->accept(*this);
            ++i;
            continue;
        }
        createFileRun(run);
        i += run.size();
    }
}

void ExecutiveT::createFileRun(const std::vector<const exec_commands::CreateFile*>& run) {
    // What is at a path now is moved aside first, each move journalled before it is made. Then
    // every path is free, and the records of the files to come go to disk at once: undoing the
    // record of a file that was never made does nothing, and no file is made before its record.
    // The journal keeps the planned order: the records of the files before one that is there go
    // to disk before that file's move is recorded.
    transactional::Journal::RecordList records;
    for (const exec_commands::CreateFile* file : run) {
        if (entryPresent(file->path)) {
            journal_->recordBatch(records);
            records.clear();
        }
        visitDeleteFile(exec_commands::DeleteFile(file->path));
        records.push_back(std::make_shared<transactional::FileNew>(file->path));
    }
    journal_->recordBatch(records);
    for (const exec_commands::CreateFile* file : run) {
        LOG(info) << "[install] Exec: CreateFile " << utils::quotedPath(file->path);
        writeNewFile(*file);
    }
}

void ExecutiveT::visitDeleteFile(const exec_commands::DeleteFile& command) {
    fs::path temp;
    bool announced = false;
    const FSResult r = fsManager_->moveToUniqueName(command.path, temp, [&](const fs::path& chosen) {
        journal_->recordFileDelete(transactional::FileDelete{command.path, chosen});
        announced = true;
    });
    LOG(info) << "[install] Exec: Delete File " << utils::quotedPath(command.path) << "; temp path "
              << utils::quotedPath(temp);
    if (r == FSResult::AlreadyExists && announced) {
        // The journalled name was taken by someone else before the move: nothing moved, and no
        // rollback may take what is there now for the original. The record is marked as needing
        // no undo; the transaction can only be rolled back from here.
        journal_->recordUndone(journal_->records().size() - 1);
    }
    report(command.weight());
    if (r != FSResult::Ok && r != FSResult::NotFound)
        throw install_exception("Error deleting/moving file %1%", pathText(command.path));
}

void ExecutiveT::visitDeleteDirectory(const exec_commands::DeleteDirectory& command) {
    journal_->recordDirectoryDelete(transactional::DirectoryDelete{command.path});
    report(command.weight());
}

void ExecutiveT::visitUnsetDirectory(const exec_commands::UnsetDirectory& command) { report(command.weight()); }

void ExecutiveT::visitDeleteDirectoryRecursive(const exec_commands::DeleteDirectoryRecursive& command) {
    // Links are classified as what they are, never followed: a link to a folder elsewhere must not
    // bring that folder's files into the walk.
    fs::file_type type = fs::file_type::not_found;
    if (const FSResult r = fsManager_->entryType(command.path, type); r != FSResult::Ok) {
        if (r == FSResult::NotFound) return;
        throw install_exception("Unable to read directory %1%", pathText(command.path));
    }
    if (type == fs::file_type::regular) {
        visitDeleteFile(exec_commands::DeleteFile(command.path));
        return;
    }
    if (type != fs::file_type::directory) return;
    visitDeleteDirectory(exec_commands::DeleteDirectory(command.path));
    // Listed whole first, by descriptor: the files moved aside stay in this folder and must not be
    // met again, and a folder swapped for a link is never listed.
    FSManager::FolderEntries listed;
    if (fsManager_->listDirectory(command.path, listed) != FSResult::Ok)
        throw install_exception("Unable to read directory %1%", pathText(command.path));
    std::vector<std::pair<fs::path, fs::file_type>> entries;
    for (auto& [name, kind] : listed) entries.emplace_back(command.path / name, kind);
    for (const auto& [path, entryKind] : entries) {
        if (entryKind == fs::file_type::regular)
            visitDeleteFile(exec_commands::DeleteFile(path));
        else if (entryKind == fs::file_type::directory)
            visitDeleteDirectoryRecursive(exec_commands::DeleteDirectoryRecursive(path));
    }
}

void ExecutiveT::visitModifyTextFile(const exec_commands::ModifyTextFile& command) {
    LOG(info) << "[install] Exec: modify text file " << utils::quotedPath(command.path);
    std::string content;
    std::optional<std::string> current;
    switch (fsManager_->readFile(command.path, content)) {
        case FSResult::Ok: current = std::move(content); break;
        case FSResult::NotFound: break;
        case FSResult::TooLarge:
            throw install_exception("Enormously large record file: %1%. Assumed critical error",
                                    pathText(command.path));
        default: throw install_exception("Unable to read file %1%", pathText(command.path));
    }
    const std::optional<std::string> next = command.function(current);
    if (next) {
        visitCreateFile(exec_commands::CreateFile(command.path, std::make_shared<ContainerStream>(*next), Owner::Root,
                                                  kTextFileRights, next->size()));
    } else {
        visitDeleteFile(exec_commands::DeleteFile(command.path));
    }
    report(command.weight());
}

}  // namespace bw::bm::install
