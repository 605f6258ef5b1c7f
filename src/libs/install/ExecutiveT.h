#pragma once
// Carries out file-system commands inside a transaction of the deployment service. Every change is
// journalled before it is made and stays reversible until the transaction is committed or rolled
// back: new things are created, things to delete are moved aside under a unique name.
#include "install/ExecCommands.h"
#include "install/FSManager.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::transactional {
class Journal;
}

namespace bw::bm::install {

// The path's text for messages: its bytes with every sequence that is not valid UTF-8 dropped.
std::string pathText(const std::filesystem::path& path);

class ExecutiveT : public exec_commands::ICommandVisitor {
public:
    // Told progress units as they are done; the result is not consulted.
    using ProgressFunction = std::function<bool(std::uint64_t units)>;

    // Opens the transaction's existing journal (transactionJournalPath); new records go behind
    // those already in it. Fails as opening the journal fails.
    ExecutiveT(const Configuration& configuration, std::uint64_t transactionId,
               std::shared_ptr<FSManager> fsManager = makeFSManager());
    // Closes the journal and leaves its file on disk.
    ~ExecutiveT() override;
    ExecutiveT(const ExecutiveT&) = delete;
    ExecutiveT& operator=(const ExecutiveT&) = delete;

    void setProgress(ProgressFunction progress);

    // Each throws install_exception on failure; what was done before stays journalled.
    void visitCreateDirectory(const exec_commands::CreateDirectory& command) override;
    void visitSetDirectory(const exec_commands::SetDirectory& command) override;
    void visitCreateFile(const exec_commands::CreateFile& command) override;
    void visitDeleteDirectory(const exec_commands::DeleteDirectory& command) override;
    void visitDeleteDirectoryRecursive(const exec_commands::DeleteDirectoryRecursive& command) override;
    void visitUnsetDirectory(const exec_commands::UnsetDirectory& command) override;
    void visitDeleteFile(const exec_commands::DeleteFile& command) override;
    void visitModifyTextFile(const exec_commands::ModifyTextFile& command) override;
    // As each command on its own, but the records of a run of files to create go to the journal
    // together, with one sync, before the first of them is written.
    void visitCommands(const std::vector<std::unique_ptr<const exec_commands::Command>>& commands) override;

private:
    void report(std::uint64_t units);
    // True when anything, a link included, is at the path; found by descriptor.
    bool entryPresent(const std::filesystem::path& path) const;
    void writeNewFile(const exec_commands::CreateFile& command);
    void createFileRun(const std::vector<const exec_commands::CreateFile*>& run);
    void makeDirectory(const exec_commands::CreateDirectory& command);
    // Folders and files only: the folders' records at once, the folders, then the files' runs.
    bool runFoldersAndFiles(const std::vector<std::unique_ptr<const exec_commands::Command>>& commands);
    void runCommands(const std::vector<const exec_commands::Command*>& commands);

    std::shared_ptr<FSManager> fsManager_;
    std::unique_ptr<transactional::Journal> journal_;
    ProgressFunction progress_;
};

}  // namespace bw::bm::install
