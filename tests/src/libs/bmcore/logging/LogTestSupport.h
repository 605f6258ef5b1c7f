/*
 * Gathers formatted log records in memory: what reaches `sink` is written to `out`, and reading
 * flushes the sink first. Attaching the sink to the logging core is left to the user.
 */
#pragma once
// A real text sink over a string stream, for reading back what the logging statement produced.
#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bw::test {

using TextSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

struct StringSink {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    boost::shared_ptr<TextSink> sink;

    StringSink() {
        // A line break is added only where the formatted text does not already end in one.
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>(
            boost::log::keywords::auto_newline_mode = boost::log::sinks::insert_if_missing);
        // The null deleter leaves ownership with `out`, which must therefore live as long as the
        // sink writes.
        backend->add_stream(boost::shared_ptr<std::ostream>(out.get(), boost::null_deleter()));
        sink = boost::make_shared<TextSink>(backend);
    }
    std::string text() const {
        sink->flush();
        return out->str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) result.push_back(l);
        return result;
    }
};

}  // namespace bw::test
