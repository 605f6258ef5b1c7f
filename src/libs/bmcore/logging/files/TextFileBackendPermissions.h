#pragma once
// A text-file backend that sets the permissions of each log file it opens. Heavy (Boost.Log):
// include only where the sink is built.
#include <boost/log/sinks/text_file_backend.hpp>
#include <filesystem>

namespace bw::bm::loggingutils {

class text_file_backend_permissions : public boost::log::sinks::text_file_backend {
public:
    explicit text_file_backend_permissions(std::filesystem::perms filePermissions) : filePermissions(filePermissions) {}

    // Writes the record, then, once per file, adds filePermissions (never group or other write)
    // to the file now being written.
    void consume(const boost::log::record_view& rec, const string_type& formatted);

    const std::filesystem::perms filePermissions;
    bool permissionsApplied = false;  // for the file named by appliedTo; guarded by the sink's lock

private:
    boost::filesystem::path appliedTo_;  // guarded by the sink's lock
};

}  // namespace bw::bm::loggingutils
