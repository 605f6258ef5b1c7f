#pragma once
// Actors for the tests: one that records its calls, and one that keeps real state in files the
// way the program's actors do, so that crash tests can see its share of a transaction.
#include "bmcore/transactional/Actor.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bw::test {

struct RecordingActor : bw::bm::transactional::Actor {
    std::vector<std::string> calls;  // "start 1", "commit 1", "rollback 1"
    int failStartTimes = 0;
    int failCommitTimes = 0;
    int failRollbackTimes = 0;

    void start(std::uint64_t id) override;
    void commit(std::uint64_t id) override;
    void rollback(std::uint64_t id) override;
};

struct OtherActor : bw::bm::transactional::Actor {
    void start(std::uint64_t) override {}
    void commit(std::uint64_t) override {}
    void rollback(std::uint64_t) override {}
};

// Keeps "state.txt" in its folder; a transaction's new state waits in "pending-<id>" until commit
// renames it over the state, and rollback deletes it. Every step may be repeated.
struct FileStateActor : bw::bm::transactional::Actor {
    explicit FileStateActor(std::filesystem::path folder, std::string newState = "v2")
            : folder(std::move(folder)), newState(std::move(newState)) {}
    std::filesystem::path folder;
    std::string newState;

    void start(std::uint64_t id) override;
    void commit(std::uint64_t id) override;
    void rollback(std::uint64_t id) override;
};

bw::bm::transactional::ActorLoaderList loaderFor(const std::string& name,
                                                 std::shared_ptr<bw::bm::transactional::Actor> actor);

}  // namespace bw::test
