#pragma once
// Parties with state of their own that follow a transaction's outcome, and the named table of
// their factories that a transaction and its walks share.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bw::bm::transactional {

class Actor {
public:
    virtual ~Actor() = default;
    // The actor keeps what it needs to commit or roll back by identifier, also in a later process.
    virtual void start(std::uint64_t transactionId) = 0;
    virtual void commit(std::uint64_t transactionId) = 0;
    virtual void rollback(std::uint64_t transactionId) = 0;
};

// A factory and the actor it made; the factory runs until it has produced one actor, and every
// later use gets that actor.
class ActorLoader {
public:
    using Factory = std::function<std::shared_ptr<Actor>()>;

    ActorLoader() = default;
    explicit ActorLoader(Factory factory) : factory_(std::move(factory)) {}

    // std::bad_function_call without a factory; the factory's own exception passes through.
    std::shared_ptr<Actor> actor(const std::string& name);
    bool loaded() const noexcept { return actor_ != nullptr; }

private:
    Factory factory_;
    std::shared_ptr<Actor> actor_;
};

// Byte-wise ordered by name. Not locked: its users run one at a time.
using ActorTable = std::map<std::string, ActorLoader>;
using ActorLoaderList = std::vector<std::pair<std::string, ActorLoader>>;

// The actor of `name` in `table`: std::out_of_range "invalid map<K, T> key" for a name the table
// lacks (or no table), the loader's errors otherwise.
std::shared_ptr<Actor> loadActor(ActorTable* table, const std::string& name);

}  // namespace bw::bm::transactional
