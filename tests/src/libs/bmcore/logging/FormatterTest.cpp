/*
 * Feeds single log records, built with hand-picked attributes, to the formatter and compares the
 * exact text that comes out. A row of the table holds a list of small functions, each of which
 * inserts one attribute into a set; `format` opens a record from that set, pushes it through a
 * sink of its own and hands back what was written. The expected strings are put together from
 * pieces that mirror the values in `base`, so a change there has to be made in both places. The
 * sink sits in the process-wide logging core only while one record passes.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <functional>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/Log.h"
#include "support/LogCapture.h"
#include "support/LogCaptureSink.h"

namespace logging = boost::log;
using bw::log::Severity;

namespace {

using Attrs = std::function<void(logging::attribute_set&)>;

// The attribute is stored with exactly the type T, and the rows depend on it: `ThreadId{4660}`
// prints as 0x00001234, while a plain int 4660 under the same name counts as absent. Text is
// therefore wrapped in std::string at the calls, as a bare literal would be stored as a `const
// char*`.
template <typename T>
Attrs with(const char* name, T value) {
    // `name` is captured as a pointer, so its text must outlive the returned function; the calls
    // here pass string literals.
    return [name, value](logging::attribute_set& a) { a.insert(name, logging::attributes::constant<T>(value)); };
}

// Formats one record with exactly the given attributes (no global ones) and the message.
std::string format(const std::vector<Attrs>& attrs, std::optional<std::string> message) {
    bw::test::LogCapture sink{bw::test::LogCapture::Attach::byTheTest};
    bw::test::sinkOf(sink)->set_formatter(bw::bm::loggingutils::makeFormatter());
    auto core = logging::core::get();
    core->add_sink(bw::test::sinkOf(sink));
    logging::attribute_set set;
    for (const auto& a : attrs) a(set);
    auto rec = core->open_record(set);
    EXPECT_TRUE(rec);
    // The message joins the record after it was opened, so it takes no part in filtering. With
    // nullopt the attribute is missing altogether, which differs from an empty string, though both
    // are expected to give the same line.
    if (message) rec.attribute_values().insert("Message", logging::attributes::make_attribute_value(*message));
    core->push_record(std::move(rec));
    // The core shares ownership of its sinks, so without the removal this one would go on
    // receiving the records of later calls.
    core->remove_sink(bw::test::sinkOf(sink));
    return sink.text();
}

// Single digits and a small fraction show the padding: 9:05:01 plus 250 microseconds must read
// 09:05:01.000250.
const boost::posix_time::ptime kTime(boost::gregorian::date(2024, 3, 7),
                                     boost::posix_time::time_duration(9, 5, 1) + boost::posix_time::microseconds(250));

// Severity is a parameter because a second "Severity" added through `plus` would have no effect:
// inserting into an attribute set keeps the entry already there.
std::vector<Attrs> base(Severity sev = Severity::info) {
    return {with("TimeStamp", kTime),
            with("ProcessName", std::string("BrindleManager.exe")),
            with("ThreadID", bw::log::ThreadId{0x1a2c}),
            with("Severity", sev),
            with("Channel", std::string("bm")),
            with("FunctionName", std::string("run")),
            with("SourceFile", std::string("Example.cpp")),
            with("SourceLine", 42)};
}

// Takes the list by value, so the additions go into a copy.
std::vector<Attrs> plus(std::vector<Attrs> v, std::initializer_list<Attrs> more) {
    v.insert(v.end(), more);
    return v;
}

}  // namespace

// Rows with an attribute of the wrong type expect the same text as if it were missing.
TEST(Formatter, Entries) {
    // A completion report with a whole path list; "\xC3\xA9" (two bytes) straddles the bound.
    const std::string longReport = std::string(7999, 'a') + "\xC3\xA9" + std::string(687643 - 8000, 'b');
    // The bound is 8000 bytes, and byte 8000 is the first half of the two-byte character, so the
    // whole character goes and 7999 letters stay. The length given counts characters, not bytes:
    // 7999 + 1 + 679643 = 687643, where the bytes would make 687644.
    const std::string cutReport = std::string(7999, 'a') + " \xE2\x80\xA6 [cut: 687643 characters in all]";
    // Exactly 8000 bytes still pass uncut.
    const std::string atBound(8000, 'x');
    const std::string head = "[2024-03-07 09:05:01.000250] [BrindleManager.exe: 0x00001a2c] ";
    // The two leading spaces belong to the source part; with an empty message they follow the two
    // after the severity, hence four in a row in those rows.
    const std::string tail = "  [bm] ('run', Example.cpp:42)\n";
    struct Case {
        const char* name;
        std::vector<Attrs> attrs;
        std::optional<std::string> message;
        std::string expected;
    };
    // Severity names are padded to eight columns, the width of "critical". Scopes come before the
    // payload, in whatever order the attributes were given, and both follow the line break of the
    // main line. A true "Roller" drops all but time and message and also lifts the length bound.
    const Case cases[] = {
        {"plain", base(), "Example message", head + "<info    >  Example message" + tail},
        {"empty message", base(), "", head + "<info    >    [bm] ('run', Example.cpp:42)\n"},
        {"no message attribute", base(), std::nullopt, head + "<info    >    [bm] ('run', Example.cpp:42)\n"},
        {"warning pads one space", base(Severity::warning), "m", head + "<warning >  m" + tail},
        {"critical fills", base(Severity::critical), "m", head + "<critical>  m" + tail},
        {"trace", base(Severity::trace), "m", head + "<trace   >  m" + tail},
        {"context", plus(base(), {with("Context", std::string("T1"))}), "m", head + "<info    > ||T1||  m" + tail},
        {"context of another type is absent", plus(base(), {with("Context", 5)}), "m", head + "<info    >  m" + tail},
        {"scope list", plus(base(), {with("Scope", bw::log::ScopeList{"outer", "inner", "leaf"})}), "m",
         head + "<info    >  m  [bm] ('run', Example.cpp:42)\n\t(outer->inner->leaf)\n"},
        {"empty scope list", plus(base(), {with("Scope", bw::log::ScopeList{})}), "m", head + "<info    >  m" + tail},
        {"payload", plus(base(), {with("Payload", std::string("line 1\nline 2"))}), "m",
         head + "<info    >  m  [bm] ('run', Example.cpp:42)\n// {{{ payload\nline 1\nline 2\n// payload }}}\n"},
        {"scope then payload",
         plus(base(), {with("Payload", std::string("p")), with("Scope", bw::log::ScopeList{"s"})}), "m",
         head + "<info    >  m  [bm] ('run', Example.cpp:42)\n\t(s)\n// {{{ payload\np\n// payload }}}\n"},
        {"roller writes time and message only",
         plus(base(), {with("Roller", true), with("Context", std::string("c")), with("Payload", std::string("p")),
                       with("Scope", bw::log::ScopeList{"s"})}),
         "{\"event\":1}", "[2024-03-07 09:05:01.000250]  {\"event\":1} \n"},
        {"roller of another type is absent", plus(base(), {with("Roller", 1)}), "m", head + "<info    >  m" + tail},
        {"no function name: no source",
         {with("TimeStamp", kTime), with("ProcessName", std::string("p")), with("ThreadID", bw::log::ThreadId{1}),
          with("Severity", Severity::info), with("SourceFile", std::string("a.cpp")), with("SourceLine", 1)},
         "m",
         "[2024-03-07 09:05:01.000250] [p: 0x00000001] <info    >  m \n"},
        {"function name without file and line",
         {with("TimeStamp", kTime), with("FunctionName", std::string("f"))},
         "m",
         "[2024-03-07 09:05:01.000250] [: ] <        >  m  ('f', :)\n"},
        {"nothing but the message", {}, "m", "[] [: ] <        >  m \n"},
        {"thread id 4660", {with("ThreadID", bw::log::ThreadId{4660})}, "", "[] [: 0x00001234] <        >   \n"},
        {"thread id of another type is absent", {with("ThreadID", 4660)}, "", "[] [: ] <        >   \n"},
        {"largest thread id",
         {with("ThreadID", bw::log::ThreadId{0xffffffffu})},
         "",
         "[] [: 0xffffffff] <        >   \n"},
        {"message with line breaks kept", base(), "a\nb", head + "<info    >  a\nb" + tail},
        {"long message cut with its length", base(), longReport, head + "<info    >  " + cutReport + tail},
        {"message at the bound kept whole", base(), atBound, head + "<info    >  " + atBound + tail},
        {"long payload cut with its length", plus(base(), {with("Payload", longReport)}), "m",
         head + "<info    >  m  [bm] ('run', Example.cpp:42)\n// {{{ payload\n" + cutReport + "\n// payload }}}\n"},
        {"roller record never cut", plus(base(), {with("Roller", true)}), longReport,
         "[2024-03-07 09:05:01.000250]  " + longReport + " \n"},
        {"midnight, whole second",
         {with("TimeStamp", boost::posix_time::ptime(boost::gregorian::date(1999, 12, 31)))},
         "m",
         "[1999-12-31 00:00:00.000000] [: ] <        >  m \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.attrs, c.message), c.expected);
    }
}
