/*
 * Throws the failures that tests ask for by number, gives tests the promises behind pending
 * results, and registers the interface's members under the names callers use. Nested failures are
 * built from the inside out. The implementation adds promises under a mutex, and they are fetched
 * here under the same one, with a condition variable covering the case where the test asks first.
 */
#include "TestInterface.h"

#include <chrono>
#include <exception>

namespace bw::test {

namespace {
// The deepest level throws first and each caller wraps it on the way out: chain(0, 6) starts with
// "level 6" and ends with "level 0" outermost, seven exceptions in all.
[[noreturn]] void chain(int level, int last) {
    if (level == last) throw std::runtime_error("level " + std::to_string(level));
    try {
        chain(level + 1, last);
    } catch (...) {
        std::throw_with_nested(std::runtime_error("level " + std::to_string(level)));
    }
}
}  // namespace

void throwFailure(int kind) {
    switch (static_cast<Failure>(kind)) {
        case Failure::plain: throw std::runtime_error("plain failure");
        case Failure::twoDeep:
            try {
                try {
                    throw std::runtime_error("root");
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("middle"));
                }
            } catch (...) {
                std::throw_with_nested(std::runtime_error("outer"));
            }
        case Failure::sevenDeep: chain(0, 6);
        case Failure::details: try { throw std::runtime_error("cause");
            } catch (...) {
                // The thrown object derives from both DetailedFailure and std::nested_exception,
                // so a handler can reach the details as well as the cause.
                std::throw_with_nested(DetailedFailure("manifest broken", {{"manifest_format", "bad"}}));
            }
        case Failure::emptyDetails: throw DetailedFailure("no details", nlohmann::json::object());
        case Failure::notStandard: throw 42;
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it.
        case Failure::badUtf8Text: throw std::runtime_error("bad \xc3\x28 text");
        case Failure::arrayDetails: throw DetailedFailure("odd details", nlohmann::json::array({1}));
        case Failure::hugeText: throw std::runtime_error(std::string(17u << 20, 'e'));
    }
    throw std::logic_error("unknown failure kind");
}

boost::promise<int>& TestImpl::pending(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!added.wait_for(lock, std::chrono::seconds(30), [&] { return promises.size() > n; }))
        throw std::runtime_error("no pending promise " + std::to_string(n));
    // The reference stays usable after the lock is released, because emplace_back on a deque
    // leaves references to its elements valid.
    return promises[n];
}

}  // namespace bw::test

namespace bw::bm::jcpp {
void JCppTraits<bw::test::TestInterface>::registerExports(jmeta::CppExportedObject<bw::test::TestInterface>& e) {
    using I = bw::test::TestInterface;
    e.addMethod("add", &I::add);
    e.addMethod("echo", &I::echo);
    e.addMethod("negate", &I::negate);
    e.addMethod("twice", &I::twice);
    e.addMethod("noArguments", &I::noArguments);
    e.addMethod("jsonEcho", &I::jsonEcho);
    e.addMethod("reversed", &I::reversed);
    e.addMethod("maybe", &I::maybe);
    e.addMethod("rawText", &I::rawText);
    e.addMethod("fail", &I::fail);
    e.addMethod("later", &I::later);
    e.addMethod("ready", &I::ready);
    e.addMethod("failLater", &I::failLater);
    e.addMethod("operation", &I::operation);
    e.addMethod("finished", &I::finished);
    e.addMethod("unwritable", &I::unwritable);
    // "both" is registered again below as a notification with another target. The method returns
    // its value while the notification records it negated, so a test can tell which one ran.
    e.addMethod("both", &I::bothMethod);
    e.addNotification("note", &I::note);
    e.addNotification("both", &I::both);
}
}  // namespace bw::bm::jcpp
