#pragma once
// The numbered log files of one module folder: 000<extension>, 001<extension>, ... written one after
// the other. Heavy (Boost.Log): include only where a sink is built.
//
// Each file is made with exactly the mode asked for (whatever the umask), never through a link, and
// close-on-exec, so that no program started by this one holds a log file open.
#include <sys/types.h>

#include <boost/log/sinks/basic_sink_backend.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "common/UniqueFd.h"

namespace bw::bm::loggingutils {

class RotatingLogFiles : public boost::log::sinks::basic_formatted_sink_backend<char> {
public:
    struct Options {
        std::filesystem::path folder;
        std::string extension;            // with its dot
        std::uintmax_t rotationSize = 0;  // a record that would take a file beyond it opens the next
        std::size_t fileCount = 1;        // files kept in the folder, the one being written included
        bool append = false;              // the newest file of the folder is continued, not a new one begun
        bool keepFirstFile = false;       // the lowest-numbered file is never the one removed
        mode_t mode = 0600;
        // Writes the first lines of every newly opened file.
        std::function<void(std::ostream&)> openHandler;
    };

    // Numbering goes on after the highest file already in the folder (or, appending, from it): a
    // program started again within the session never overwrites a file of its earlier run. Nothing
    // is opened before the first record.
    explicit RotatingLogFiles(Options options);
    RotatingLogFiles(const RotatingLogFiles&) = delete;
    RotatingLogFiles& operator=(const RotatingLogFiles&) = delete;

    // Writes the record and its line break (when it has none), after a rotation when due.
    // Throws std::system_error when the file cannot be made or written.
    void consume(const boost::log::record_view& record, const string_type& formatted);
    void flush() {}

    // The file being written; empty before the first record.
    const std::filesystem::path& currentFile() const noexcept { return current_; }

private:
    void openNext();
    void writeAll(const char* data, std::size_t size);

    Options options_;
    unsigned long long next_ = 0;  // the number of the next file to open
    bm::utils::UniqueFd file_;     // the frontend serialises every call
    std::filesystem::path current_;
    std::uintmax_t written_ = 0;
    bool holdsRecords_ = false;  // a record (or an earlier run's text) is in the current file
};

// Deletes the lowest-numbered files "<digits><extension>" of `folder` beyond `keep`; with
// `keepFirst`, the lowest-numbered file is one of those kept (when `keep` is not 0) and the next
// ones go. Files go by their number, never by their times, which tie within a second.
void trimNumberedLogFiles(const std::filesystem::path& folder, const std::string& extension, std::size_t keep,
                          bool keepFirst = false);

}  // namespace bw::bm::loggingutils
