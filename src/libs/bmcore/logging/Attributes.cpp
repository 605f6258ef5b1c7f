/*
 * Supplies the attribute names and the per-thread values, kernel thread id and named scopes, that
 * log records carry. Both values live in thread-local storage, so reading them needs no lock. A
 * fork counter marks cached thread ids as stale in a child process.
 */
#include "bmcore/logging/Attributes.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/log/attributes/attribute_value_impl.hpp>

#include "bmcore/logging/Log.h"

namespace bw::log {

namespace attr {
// The function-local static builds each name on first use, which is thread-safe and also works
// during static initialisation of other files.
#define BM_ATTR_NAME(fn, text)                              \
    const boost::log::attribute_name& fn() {                \
        static const boost::log::attribute_name name(text); \
        return name;                                        \
    }
BM_ATTR_NAME(timeStamp, "TimeStamp")
BM_ATTR_NAME(threadId, "ThreadID")
BM_ATTR_NAME(processId, "ProcessID")
BM_ATTR_NAME(lineId, "LineID")
BM_ATTR_NAME(processName, "ProcessName")
BM_ATTR_NAME(scope, "Scope")
BM_ATTR_NAME(severity, "Severity")
BM_ATTR_NAME(channel, "Channel")
BM_ATTR_NAME(sourceLine, "SourceLine")
BM_ATTR_NAME(sourceFile, "SourceFile")
BM_ATTR_NAME(functionName, "FunctionName")
BM_ATTR_NAME(context, "Context")
BM_ATTR_NAME(payload, "Payload")
BM_ATTR_NAME(roller, "Roller")
BM_ATTR_NAME(message, "Message")
#undef BM_ATTR_NAME
}  // namespace attr

namespace {

// Bumped in a forked child so that its threads ask the kernel again.
std::atomic<unsigned> forkGeneration{0};

void onFork() noexcept { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The bool exists so that its initialiser registers the hook at startup; only the child handler is
// given, so the parent's cache stays valid.
const bool forkHookInstalled = [] {
    ::pthread_atfork(nullptr, nullptr, &onFork);
    return true;
}();

struct CachedTid {
    // Differs from the starting counter 0, so a thread's first call asks the kernel. After a fork
    // the child's counter is 1 while the inherited cache says 0, which forces a new gettid.
    unsigned generation = ~0u;
    ThreadId tid = 0;
};
thread_local CachedTid cachedTid;

// Named scopes of this thread, outermost first.
thread_local ScopeList threadScopes;

class ThreadIdImpl final : public boost::log::attribute::impl {
public:
    boost::log::attribute_value get_value() override {
        return boost::log::attributes::make_attribute_value(currentThreadId());
    }
};

class ScopeImpl final : public boost::log::attribute::impl {
public:
    boost::log::attribute_value get_value() override {
        // The list is copied into the value, so a record keeps the scopes it was made in after
        // they close.
        return boost::log::attributes::make_attribute_value(threadScopes);
    }
};

}  // namespace

ThreadId currentThreadId() noexcept {
    (void)forkHookInstalled;
    const unsigned gen = forkGeneration.load(std::memory_order_relaxed);
    if (cachedTid.generation != gen) {
        cachedTid.tid = static_cast<ThreadId>(::gettid());
        cachedTid.generation = gen;
    }
    return cachedTid.tid;
}

// The attribute takes ownership of the raw pointer and frees it with its last copy.
boost::log::attribute makeThreadIdAttribute() { return boost::log::attribute(new ThreadIdImpl()); }
boost::log::attribute makeScopeAttribute() { return boost::log::attribute(new ScopeImpl()); }

NamedScope::NamedScope(std::string name) { threadScopes.push_back(std::move(name)); }
// Removes the innermost entry without comparing names, so scopes must end in reverse order on the
// thread that opened them.
NamedScope::~NamedScope() {
    if (!threadScopes.empty()) threadScopes.pop_back();
}

}  // namespace bw::log
