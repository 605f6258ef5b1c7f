#pragma once
// Names and value types of the record attributes, and the custom global attributes.
#include <boost/log/attributes/attribute.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace bw::log {

// Operating-system thread id (gettid), the value type of "ThreadID".
using ThreadId = std::uint32_t;
// Open named scopes of a thread, outermost first; the value type of "Scope".
using ScopeList = std::vector<std::string>;

namespace attr {
// Resolved once: looking a name up by text takes a global lock.
const boost::log::attribute_name& timeStamp();
const boost::log::attribute_name& threadId();
const boost::log::attribute_name& processId();
const boost::log::attribute_name& lineId();
const boost::log::attribute_name& processName();
const boost::log::attribute_name& scope();
const boost::log::attribute_name& severity();
const boost::log::attribute_name& channel();
const boost::log::attribute_name& sourceLine();
const boost::log::attribute_name& sourceFile();
const boost::log::attribute_name& functionName();
const boost::log::attribute_name& context();
const boost::log::attribute_name& payload();
const boost::log::attribute_name& roller();
const boost::log::attribute_name& message();
}  // namespace attr

// "ThreadID": the calling thread's gettid() as ThreadId.
boost::log::attribute makeThreadIdAttribute();
// "Scope": the calling thread's open NamedScopes as ScopeList.
boost::log::attribute makeScopeAttribute();

// gettid() of the calling thread (cached per thread, refreshed in a forked child).
ThreadId currentThreadId() noexcept;

}  // namespace bw::log
