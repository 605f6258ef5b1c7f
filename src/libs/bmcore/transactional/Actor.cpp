/*
 * Finds a loader by name in the shared table and has it make its actor in place on first use, so
 * later lookups get the same one.
 */
#include "bmcore/transactional/Actor.h"

#include <stdexcept>

namespace bw::bm::transactional {

std::shared_ptr<Actor> ActorLoader::actor(const std::string& name) {
    if (!actor_) {
        if (!factory_) throw std::bad_function_call();
        auto made = factory_();
        if (!made) throw std::runtime_error("The loader of actor '" + name + "' made no actor.");
        // Reached only with a real actor, so a failed factory runs again next time.
        actor_ = std::move(made);
    }
    return actor_;
}

std::shared_ptr<Actor> loadActor(ActorTable* table, const std::string& name) {
    if (table == nullptr) throw std::out_of_range("invalid map<K, T> key");
    auto it = table->find(name);
    if (it == table->end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second.actor(name);
}

}  // namespace bw::bm::transactional
