#pragma once
// The safe replacement of the host-instance settings file, with seams for tests that make its
// system calls fail.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace bw::bm::coreapp_detail {

// Writes `text` to "<folder of target>/temp" (created 0600, never through a link), checks,
// flushes and syncs it, renames it over `target` and syncs the folder. Throws
// std::system_error naming the failed step; the old `target` then stays as it was and the
// temporary file is removed. Once renamed, the new file stands: a failed folder sync is logged.
void replaceHostSettingsFile(const std::filesystem::path& target, const std::string& text);

// Stand-ins for write(2), rename(2) and fsync(2); empty functions restore the real calls.
struct HostSettingsFileCalls {
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int fd)> fsync;
};
void setHostSettingsFileCallsForTest(HostSettingsFileCalls calls);

}  // namespace bw::bm::coreapp_detail
