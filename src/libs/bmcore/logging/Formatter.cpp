/*
 * Turns one log record into text by extracting its attributes by name and writing them to the
 * stream in a fixed order. A missing attribute leaves its part out or empty rather than failing
 * the record. Presence of the roller attribute picks between two forms: a short one with just the
 * time stamp and the message, and a long one that adds process, thread, severity, context,
 * channel, source, scopes and payload. The formatter keeps no state between records, and the size
 * limit applies to the long form's message and payload.
 */
#include "bmcore/logging/Formatter.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <cstdio>
#include <string>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Log.h"
#include "common/Utf8.h"

namespace bw::bm::loggingutils {

namespace {

namespace attr = bw::log::attr;
using boost::log::extract;
using boost::log::formatting_ostream;
using boost::log::record_view;

// "%Y-%m-%d %T.%f" of a local time stamp.
void writeTimeStamp(formatting_ostream& out, const boost::posix_time::ptime& t) {
    // A special value such as not_a_date_time has no calendar fields to print, so the brackets
    // stay empty.
    if (t.is_special()) return;
    const auto date = t.date().year_month_day();
    const auto tod = t.time_of_day();
    // Scaling by the tick rate gives microseconds at either clock resolution: 123456789 ticks at
    // 1000000000 per second give 123456.
    const auto micros = tod.fractional_seconds() * 1000000 / boost::posix_time::time_duration::ticks_per_second();
    char buf[40];
    const int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", static_cast<int>(date.year),
                      static_cast<int>(date.month), static_cast<int>(date.day), static_cast<int>(tod.hours()),
                      static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()), static_cast<long long>(micros));
    if (n > 0) out.write(buf, n);
}

void writeThreadId(formatting_ostream& out, bw::log::ThreadId id) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(id));
    if (n > 0) out.write(buf, n);
}

void writeString(formatting_ostream& out, const std::string& s) {
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void writeCutString(formatting_ostream& out, const std::string& s) {
    // A value of exactly 8000 bytes goes out whole and without a copy; 8001 bytes take the cutting
    // path.
    if (s.size() <= kMaxLoggedValueBytes)
        writeString(out, s);
    else
        writeString(out, cutLoggedValue(s));
}

void formatRecord(const record_view& rec, formatting_ostream& out) {
    const auto& values = rec.attribute_values();
    // Tests whether the attribute is there, not its value: a record carrying false would still
    // take the short form.
    const bool noRoller = !extract<bool>(attr::roller(), values);

    out << '[';
    if (auto ts = extract<boost::posix_time::ptime>(attr::timeStamp(), values)) writeTimeStamp(out, *ts);
    out << "] ";

    if (noRoller) {
        out << '[';
        if (auto name = extract<std::string>(attr::processName(), values)) writeString(out, *name);
        out << ": ";
        if (auto tid = extract<bw::log::ThreadId>(attr::threadId(), values)) writeThreadId(out, *tid);
        out << "] <";
        const char* sev = "";
        if (auto s = extract<bw::log::Severity>(attr::severity(), values)) sev = bw::log::severityText(*s);
        // Left-aligned in eight columns; the width applies to this text only.
        const std::size_t len = std::char_traits<char>::length(sev);
        out.write(sev, static_cast<std::streamsize>(len));
        // Pads by hand: "info" gets four spaces, "critical" fills all eight columns and gets none.
        for (std::size_t i = len; i < 8; ++i) out << ' ';
        out << "> ";

        if (auto ctx = extract<std::string>(attr::context(), values)) {
            out << "||";
            writeString(out, *ctx);
            out << "|| ";
        }
    }

    out << ' ';
    if (auto msg = extract<std::string>(attr::message(), values)) {
        if (noRoller)
            writeCutString(out, *msg);
        else
            writeString(out, *msg);
    }
    out << ' ';

    if (!noRoller) return;

    if (auto ch = extract<std::string>(attr::channel(), values)) {
        out << " [";
        writeString(out, *ch);
        out << ']';
    }
    // The function name decides whether the source part appears at all; file and line are looked
    // up inside it.
    if (auto fn = extract<std::string>(attr::functionName(), values)) {
        out << " ('";
        writeString(out, *fn);
        out << "', ";
        if (auto file = extract<std::string>(attr::sourceFile(), values)) writeString(out, *file);
        out << ':';
        if (auto line = extract<int>(attr::sourceLine(), values)) out << *line;
        out << ')';
    }
    // Scopes "install" and "copy" print as (install->copy) on a line of their own, indented by a
    // tab.
    if (auto scopes = extract<bw::log::ScopeList>(attr::scope(), values); scopes && !scopes->empty()) {
        out << "\n\t(";
        bool first = true;
        for (const auto& s : *scopes) {
            if (!first) out << "->";
            first = false;
            writeString(out, s);
        }
        out << ')';
    }
    if (auto payload = extract<std::string>(attr::payload(), values)) {
        out << "\n// {{{ payload\n";
        writeCutString(out, *payload);
        out << "\n// payload }}}";
    }
}

}  // namespace

std::string cutLoggedValue(std::string_view value) {
    if (value.size() <= kMaxLoggedValueBytes) return std::string(value);
    return utils::cutAtCharacter(value, kMaxLoggedValueBytes);
}

boost::log::formatter makeFormatter() { return boost::log::formatter(&formatRecord); }

}  // namespace bw::bm::loggingutils
