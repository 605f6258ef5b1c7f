/*
 * Implements the test actors: one lists its calls and throws on demand, the other keeps its state
 * in files. The file actor builds the new state under a pending name at start, and the later
 * commit or rollback finds it again from the id alone.
 */
#include "TestActors.h"

#include "bmcore/transactional/StepHook.h"
#include "support/TestSupport.h"

#include <stdexcept>

namespace bw::test {

namespace fs = std::filesystem;
using namespace bw::bm::transactional;

void RecordingActor::start(std::uint64_t id) {
    calls.push_back("start " + std::to_string(id));
    // The call is listed before the throw, so failed calls show too. With a count of 1 the first
    // call throws and the second succeeds.
    if (failStartTimes > 0 && failStartTimes--) throw std::runtime_error("start failed");
}

void RecordingActor::commit(std::uint64_t id) {
    calls.push_back("commit " + std::to_string(id));
    if (failCommitTimes > 0 && failCommitTimes--) throw std::runtime_error("commit failed");
}

void RecordingActor::rollback(std::uint64_t id) {
    calls.push_back("rollback " + std::to_string(id));
    if (failRollbackTimes > 0 && failRollbackTimes--) throw std::runtime_error("rollback failed");
}

void FileStateActor::start(std::uint64_t id) {
    const fs::path pending = folder / ("pending-" + std::to_string(id));
    fs::path part = pending;
    part += ".part";
    writeFile(part, newState);
    callStepHook("actor-start");
    // Renaming only after the full write means the pending name never holds half a state.
    fs::rename(part, pending);
}

void FileStateActor::commit(std::uint64_t id) {
    const fs::path pending = folder / ("pending-" + std::to_string(id));
    if (fs::exists(pending)) fs::rename(pending, folder / "state.txt");
}

void FileStateActor::rollback(std::uint64_t id) {
    const fs::path pending = folder / ("pending-" + std::to_string(id));
    fs::path part = pending;
    part += ".part";
    fs::remove(part);
    callStepHook("actor-rollback");
    fs::remove(pending);
}

ActorLoaderList loaderFor(const std::string& name, std::shared_ptr<Actor> actor) {
    return {{name, ActorLoader([actor] { return actor; })}};
}

}  // namespace bw::test
