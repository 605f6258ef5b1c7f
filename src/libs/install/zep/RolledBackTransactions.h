#pragma once
// The transactions the deployment service rolled back on its own for one user (its client gone,
// the service stopping, a recovery), kept across the service's restarts in a root-only file, so
// that a later rollback of one of them is answered as done while any other unknown one is refused.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::bm::install {

class RolledBackTransactions {
public:
    // The newest kept per user: transaction numbers start again with each run of the client, so an
    // old record only ever answers a rollback that nothing else could answer.
    static constexpr std::size_t kKept = 64;

    // `file` lies in a folder only root may enter; it is made at the first record.
    explicit RolledBackTransactions(std::filesystem::path file);

    // Recorded before the rollback starts, so that a rollback cut short by a crash is still known:
    // its journal is there and is finished as any other.
    void add(std::uint64_t transactionId, const std::string& cause);
    // Replaces the record when that rollback failed: a later rollback is told the error, never
    // that it was done.
    void addFailure(std::uint64_t transactionId, const std::string& error);
    // The cause recorded for the transaction, if it is one of them.
    std::optional<std::string> find(std::uint64_t transactionId) const;
    // The error of its rollback, if the service's rollback of it failed.
    std::optional<std::string> failure(std::uint64_t transactionId) const;
    // Forgets the transaction (its number was used again and finished); nothing when unknown.
    void remove(std::uint64_t transactionId);

private:
    struct Entry {
        std::uint64_t id;
        std::string cause;  // or the error, when failed
        bool failed = false;
    };
    static constexpr std::string_view kFailedMark = "! ";
    void put(std::uint64_t transactionId, const std::string& text, bool failed);
    std::vector<Entry> read() const;
    void write(const std::vector<Entry>& entries) const;

    std::filesystem::path file_;
};

}  // namespace bw::bm::install
