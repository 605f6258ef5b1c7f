#pragma once
// What the tests of the executive and its journal replays share: the sandbox's Program Files and
// transaction folder, empty transaction journals, in-memory data streams and a picture of a tree
// that holds kinds, bytes, modes and owners.
#include "bmcore/config/Configuration.h"
#include "bmcore/transactional/Journal.h"
#include "install/DataStream.h"
#include "install/ExecCommands.h"
#include "install/FSManager.h"
#include "platform/KnownFolders.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw::test::install {

namespace fs = std::filesystem;

struct ServiceFolders {
    std::shared_ptr<bm::Configuration> config = bm::Configuration::createDefault();
    fs::path programFiles = platform::knownFolderPath(platform::KnownFolder::ProgramFiles);
    fs::path journals = bm::install::transactionsPath(*config);

    ServiceFolders() {
        fs::create_directories(programFiles);
        fs::create_directories(journals);
    }
    // An empty journal file for the transaction, as the installer starts one.
    void startTransaction(std::uint64_t id) const { bm::transactional::Journal(std::to_string(id), journals); }
    fs::path journalPath(std::uint64_t id) const { return bm::install::transactionJournalPath(*config, id); }
};

// Kinds, bytes, modes and owners of everything below `root`, by relative path.
using DetailedTree = std::map<std::string, std::string>;

DetailedTree detailedSnapshot(const fs::path& root);

// A stream over a text it owns.
class TextStream : public bm::install::IDataStream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    void open() override { position_ = 0; }
    void close() override { position_ = text_.size(); }
    std::uint64_t size() override { return text_.size() - position_; }
    std::uint64_t read(char* buffer, std::uint64_t n) override {
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), text_.size() - position_);
        std::memcpy(buffer, text_.data() + position_, count);
        position_ += count;
        return count;
    }

protected:
    std::string text_;
    std::size_t position_ = 0;
};

// Bytes that show where a torn write stopped.
std::string patternBytes(std::size_t size, char seed);

// The tree an install starts from, below `app`.
void makeBeforeTree(const fs::path& app);

// The two groups of an install: new folders and files, a file written over an existing one, then
// a deleted file, folder deletions and a record update of an existing and of a missing record.
// With `big`, a file of `bigSize` bytes from it is written too.
std::vector<bm::install::exec_commands::Group> installPlan(const fs::path& app,
                                                           std::shared_ptr<bm::install::IDataStream> big = {},
                                                           std::uint64_t bigSize = 0);

// The tree `before` (a detailed snapshot whose paths begin with `prefix`) once installPlan is
// committed; `big` is the content of the big file, if one was planned.
DetailedTree expectedAfter(DetailedTree tree, const std::string& prefix,
                           const std::optional<std::string>& big = std::nullopt);

}  // namespace bw::test::install
