#pragma once
// Signs of life of long work. A process that is watched for stalls (the deployment service: systemd's
// watchdog, its clients' bound on silence) must tell a step that is slow from one that has stopped.
// Every loop that may run long says so at least every few seconds: per chunk of bytes copied or
// hashed, per file, around each flush to disk. The process sets the sink; without one a sign costs
// a load of an atomic.
#include <chrono>
#include <functional>
#include <optional>

namespace bw::bm::utils {

using LifeSink = void (*)() noexcept;

// Thread-safe; null takes the sink away.
void setLifeSink(LifeSink sink) noexcept;

// The work of `step` ("copy", "hash", "sync", ...) goes on: the sink, then the test hook (not for a
// null step: a seam of its own, such as the journal's step hook, names it there).
void stillWorking(const char* step) noexcept;

// A seam for tests: called after the sink with the step's name, where a test slows the work or
// holds it. No hook is set in normal operation.
using LifeTestHook = void (*)(const char* step);
void setLifeTestHook(LifeTestHook hook) noexcept;

// syncfs(2) of the file system holding `fd`, as a sign of life while the flush moves on. The call
// cannot be split, so it runs on a thread of its own; this thread says the work goes on each time
// the kernel's count of bytes still to write out (or the device's count of sectors written) moves.
// A flush that writes nothing for a while shows no life, so a stalled disk still counts as stopped;
// nor does one that has run longer than a ceiling of several minutes, whatever the counts do.
// 0 or the errno of syncfs.
int syncFileSystemShowingLife(int fd);

namespace detail {
// The flush above with its parts given: `flush` runs on a thread of its own and returns 0 or an
// errno; every `look` this thread reads `written` and shows life when it moved, for at most
// `ceiling` after the start.
int flushShowingLife(const std::function<int()>& flush,
                     const std::function<std::optional<unsigned long long>()>& written, std::chrono::milliseconds look,
                     std::chrono::milliseconds ceiling);
}  // namespace detail

}  // namespace bw::bm::utils
