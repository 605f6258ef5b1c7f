/*
 * Encodes a deployment plan as JSON in two forms that must agree, and decodes it again.
 * writeDeploymentPlanJson builds a tree of the plan, while writeExecuteArgumentsTo produces that
 * tree's text inside an aPlan member, one destination at a time, for a sink that collects, counts
 * or converts it. For UTF-16, call executeArgumentsUnits for the buffer size, then
 * writeExecuteArgumentsUtf16 with the same unchanged plan. readDeploymentPlan picks each step's
 * operation from its type and action numbers and its contents by position in args, so a change of
 * argument order must reach both writers and the reader.
 */
#include "deployment2/bundle/DeploymentPlanJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "bmcore/zep/model/PackageTypes.h"
#include "common/Utf8.h"
#include "deployment2/bundle/BundleJson.h"

namespace bw::bm::deployment2 {

namespace {

using PlanForJson = zep::DeploymentPlan;

// The members here have to match those of appendPlanSource, and the type words those that
// readDataSource accepts.
nlohmann::json planSourceToJson(const PlanForJson::FileSource& source) {
    return std::visit(
        [](const auto& s) -> nlohmann::json {
            using S = std::decay_t<decltype(s)>;
            nlohmann::json out = nlohmann::json::object();
            if constexpr (std::is_same_v<S, PlanForJson::FilesystemSource>) {
                out["type"] = "filesystem";
                out["path"] = s.path.string();
            } else if constexpr (std::is_same_v<S, PlanForJson::ArchiveEntrySource>) {
                out["type"] = "archive";
                // The archive is a shared pointer that may be null, in which case an empty path is
                // written instead of dereferencing it.
                out["archive"] = s.archive ? s.archive->path.string() : std::string();
                out["pattern"] = s.pattern.text();
            } else {
                out["type"] = "remote";
                out["path"] = s.path.string();
                out["pattern"] = s.pattern.text();
            }
            return out;
        },
        source);
}

// The array is positional: planOperation reads the same indexes. The optional size is last, at
// index 3 for an added file and index 5 for a modified one. A kind with no branch here, such as
// RemoveDirectory, yields an empty array.
nlohmann::json planArgsToJson(const PlanForJson::Step& step) {
    return std::visit(
        [&step](const auto& op) -> nlohmann::json {
            using O = std::decay_t<decltype(op)>;
            nlohmann::json args = nlohmann::json::array();
            // A known size follows the hash's arguments: a reader that does not look for it
            // reads the step as before.
            if constexpr (std::is_same_v<O, PlanForJson::AddFile>) {
                args.push_back(planSourceToJson(op.source));
                args.push_back(op.permissions);
                args.push_back(op.hash);
                if (step.size) args.push_back(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::ModifyFile>) {
                args.push_back(planSourceToJson(op.source));
                args.push_back(op.permissions);
                args.push_back(op.previousPermissions);
                args.push_back(op.hash);
                args.push_back(op.previousHash);
                if (step.size) args.push_back(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::RemoveFile>) {
                args.push_back(op.permissions);
                args.push_back(op.hash);
            } else if constexpr (std::is_same_v<O, PlanForJson::AddDirectory> ||
                                 std::is_same_v<O, PlanForJson::ModifyDirectory>) {
                args.push_back(op.permissions);
            }
            return args;
        },
        step.operation);
}

}  // namespace

nlohmann::json writeDeploymentPlanJson(const zep::DeploymentPlan& plan) {
    nlohmann::json steps = nlohmann::json::object();
    for (const auto& [path, queue] : plan.steps) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& step : queue) {
            nlohmann::json item = nlohmann::json::object();
            item["args"] = planArgsToJson(step);  // first: an emptied kind throws here
            item["type"] = step.isFile() ? 1 : 0;
            item["action"] = static_cast<std::int32_t>(step.action());
            item["order"] = step.order;
            item["path"] = step.path.string();
            list.push_back(std::move(item));
        }
        steps[path.string()] = std::move(list);
    }
    // The library turns a braced list whose elements are all pairs led by a string into an object,
    // so this is an object with one member and not an array.
    return nlohmann::json{{"steps", std::move(steps)}};
}

namespace {

// A JSON string as the compact dump writes it: raw UTF-8, the short escapes, other control
// characters as \u00xx. Text that is not valid UTF-8 is refused, naming it.
void appendPlanString(std::string& out, std::string_view text) {
    // Paths are nearly always ASCII: only other text needs the full check.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        utils::requireValidUtf8ToSend(text);
    static constexpr char hexDigits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the characters not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up also pass unescaped, as parts of sequences checked above.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Plain characters are copied in runs. For a"b the quote at index 1 first flushes "a", run
        // moves to 2, the escape is added, and the append after the loop writes "b".
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hexDigits[c >> 4]);
                out.push_back(hexDigits[c & 0x0F]);
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
}

// The keys are spelled out in byte order (archive, pattern, type; path, pattern, type), because
// the library's default object sorts its keys and this text has to equal its dump.
void appendPlanSource(std::string& out, const PlanForJson::FileSource& source) {
    std::visit(
        [&out](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, PlanForJson::FilesystemSource>) {
                out += "{\"path\":";
                appendPlanString(out, s.path.native());
                out += ",\"type\":\"filesystem\"}";
            } else if constexpr (std::is_same_v<S, PlanForJson::ArchiveEntrySource>) {
                out += "{\"archive\":";
                appendPlanString(out, s.archive ? s.archive->path.native() : std::string());
                out += ",\"pattern\":";
                appendPlanString(out, s.pattern.text());
                out += ",\"type\":\"archive\"}";
            } else {
                out += "{\"path\":";
                appendPlanString(out, s.path.native());
                out += ",\"pattern\":";
                appendPlanString(out, s.pattern.text());
                out += ",\"type\":\"remote\"}";
            }
        },
        source);
}

// Goes through the library's conversion, the same one the tree writer uses, so both forms of the
// permissions agree. The temporary tree covers a single permissions value.
void appendPlanPermissions(std::string& out, const zep::FilePermissions& permissions) {
    out += bundlejson::dumpCompact(nlohmann::json(permissions));
}

// One step as the tree of writeDeploymentPlanJson dumps it, keys in byte order.
void appendPlanStep(std::string& out, const PlanForJson::Step& step) {
    out += "{\"action\":";
    // The arguments go into a string of their own, because "action" precedes "args" in the text
    // while the visit has to run before step.action(): std::visit throws std::bad_variant_access
    // on a variant without a value.
    std::string args = "[";
    // First: an emptied kind throws here.
    std::visit(
        [&](const auto& op) {
            using O = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<O, PlanForJson::AddFile>) {
                appendPlanSource(args, op.source);
                args.push_back(',');
                appendPlanPermissions(args, op.permissions);
                args.push_back(',');
                appendPlanString(args, op.hash);
                // The comma belongs to the size, so a step without one ends cleanly after the
                // hash.
                if (step.size) args += "," + std::to_string(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::ModifyFile>) {
                appendPlanSource(args, op.source);
                args.push_back(',');
                appendPlanPermissions(args, op.permissions);
                args.push_back(',');
                appendPlanPermissions(args, op.previousPermissions);
                args.push_back(',');
                appendPlanString(args, op.hash);
                args.push_back(',');
                appendPlanString(args, op.previousHash);
                if (step.size) args += "," + std::to_string(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::RemoveFile>) {
                appendPlanPermissions(args, op.permissions);
                args.push_back(',');
                appendPlanString(args, op.hash);
            } else if constexpr (std::is_same_v<O, PlanForJson::AddDirectory> ||
                                 std::is_same_v<O, PlanForJson::ModifyDirectory>) {
                appendPlanPermissions(args, op.permissions);
            }
        },
        step.operation);
    args.push_back(']');
    out += std::to_string(static_cast<std::int32_t>(step.action()));
    out += ",\"args\":";
    out += args;
    out += ",\"order\":";
    out += std::to_string(step.order);
    out += ",\"path\":";
    appendPlanString(out, step.path.native());
    out += ",\"type\":";
    out += step.isFile() ? "1}" : "0}";
}

// The execute arguments' text, written a step at a time so that no tree of the whole plan is ever
// held: the same text as the tree's compact dump, destinations in byte order. `sink(text)` takes
// each piece of UTF-8.
template <class Sink>
void writeExecuteArgumentsTo(const zep::DeploymentPlan& plan, Sink&& sink) {
    // Sorts pointers to the entries rather than copies, which hold because the plan is const here.
    // The sort compares native strings, since comparing paths goes component by component: as
    // paths a/b precedes a-b, but in bytes '-' (0x2D) precedes '/' (0x2F), and the library's
    // sorted keys follow the bytes.
    std::vector<const zep::DeploymentPlan::StepMap::value_type*> order;
    order.reserve(plan.steps.size());
    for (const auto& entry : plan.steps) order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first.native() < b->first.native(); });
    sink(R"({"aPlan":{"steps":{)");
    // One buffer is cleared and reused for each destination, so a sink must use up its view before
    // it returns and must not keep it.
    std::string piece;
    bool firstPath = true;
    for (const auto* entry : order) {
        piece.clear();
        if (!firstPath) piece.push_back(',');
        firstPath = false;
        appendPlanString(piece, entry->first.native());
        piece += ":[";
        bool firstStep = true;
        for (const auto& step : entry->second) {
            if (!firstStep) piece.push_back(',');
            firstStep = false;
            appendPlanStep(piece, step);
        }
        piece.push_back(']');
        // A piece holds a whole destination with its steps and ends in a bracket, so no UTF-8
        // sequence is split between two calls. utf16Units and appendUtf16 depend on that.
        sink(std::string_view(piece));
    }
    // Closes steps, aPlan and the outer object. With no destinations the text is
    // {"aPlan":{"steps":{}}}.
    sink("}}}");
}

// UTF-16 code units of valid UTF-8 text: one per sequence, two for one of four bytes.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing, so only the first byte of a sequence counts.
        // C3 A9 gives 1 unit; F0 9F 98 80 gives 2, a surrogate pair.
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Appends valid UTF-8 text as UTF-16 at `out`; returns the end.
char16_t* appendUtf16(std::string_view text, char16_t* out) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The first byte alone decides the length, and the bytes after it are read without a
        // bounds check, so the text must be valid UTF-8 with its last sequence complete.
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte brings six bits. For E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC.
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (code >= 0x10000) {
            // Code points past the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is
            // 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
            code -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (code >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

// Zero means that no test limit is set.
std::atomic<std::uint64_t> executeArgumentsLimitForTests{0};

// In tenths of a megabyte, rounded up: a text just past the limit never reads as the limit.
std::string executeArgumentsMegabytes(std::uint64_t bytes) {
    constexpr std::uint64_t megabyte = 1024 * 1024;
    // Adding megabyte - 1 before dividing rounds up. 15728640 bytes give 150 tenths, "15.0 MB";
    // one byte more gives 151, "15.1 MB".
    const std::uint64_t tenths = (bytes * 10 + megabyte - 1) / megabyte;
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%llu MB", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
    return text;
}

}  // namespace

std::uint64_t executeArgumentsLimit() noexcept {
    // Relaxed order is enough, because the number stands alone and no other data is published with
    // it.
    const std::uint64_t set = executeArgumentsLimitForTests.load(std::memory_order_relaxed);
    return set != 0 ? set : maxExecuteArgumentsBytes;
}

void setExecuteArgumentsLimitForTests(std::uint64_t bytes) noexcept {
    // The cap means a test can lower the limit but not raise it. Zero passes through min unchanged
    // and so restores the normal limit.
    executeArgumentsLimitForTests.store(std::min(bytes, maxExecuteArgumentsBytes), std::memory_order_relaxed);
}

// Applies no size limit itself; only executeArgumentsUnits compares the text with
// executeArgumentsLimit.
std::string writeExecuteArguments(const zep::DeploymentPlan& plan) {
    std::string text;
    writeExecuteArgumentsTo(plan, [&text](std::string_view piece) { text += piece; });
    return text;
}

std::size_t executeArgumentsUnits(const zep::DeploymentPlan& plan) {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
    // One pass keeps two counts: units size the UTF-16 buffer, while bytes are held against the
    // limit, which is set in UTF-8. They differ for non-ASCII text, where C3 A9 is two bytes but
    // one unit.
    writeExecuteArgumentsTo(plan, [&units, &bytes](std::string_view piece) {
        units += utf16Units(piece);
        bytes += piece.size();
    });
    const std::uint64_t limit = executeArgumentsLimit();
    // Tested after the whole pass, so that the message can give the full size. A text of exactly
    // the limit is accepted.
    if (bytes > limit)
        throw std::runtime_error("This revision's file list is too large to install (" +
                                 executeArgumentsMegabytes(bytes) + " after encoding; at most " +
                                 executeArgumentsMegabytes(limit) + ").");
    return static_cast<std::size_t>(units);
}

// Encodes the plan a second time, so it must not change after the units were counted. When this
// throws, pieces already written stay in the buffer.
void writeExecuteArgumentsUtf16(const zep::DeploymentPlan& plan, char16_t* out, std::size_t units) {
    char16_t* const end = out + units;
    writeExecuteArgumentsTo(plan, [&out, end](std::string_view piece) {
        // Checked before the piece is converted, since appendUtf16 knows no end of its own. It
        // also keeps out from passing end, so the difference is not negative.
        if (static_cast<std::size_t>(end - out) < utf16Units(piece))
            throw std::logic_error("The deployment plan changed while it was written.");
        out = appendUtf16(piece, out);
    });
    // Catches the opposite case, a text shorter than the count, which would leave the tail of the
    // buffer unwritten.
    if (out != end) throw std::logic_error("The deployment plan changed while it was written.");
}

}  // namespace bw::bm::deployment2

namespace bw::bm::zep {

namespace {

namespace bj = bw::bm::deployment2::bundlejson;

// Checks the count for the whole step, not only for this position. Once the first argument has
// been fetched this way, the caller may index the others directly; the library does not check an
// array index on a const value.
const nlohmann::json& planArgument(const nlohmann::json& args, std::size_t position, std::size_t needed) {
    if (args.size() < needed)
        throw std::runtime_error("Malformed deployment plan: a step needs " + std::to_string(needed) +
                                 " arguments, \"args\" holds " + std::to_string(args.size()));
    return args[position];
}

FilePermissions planPermissions(const nlohmann::json& value) { return value.get<FilePermissions>(); }

std::string planHash(const nlohmann::json& value) { return bj::string(value); }

// The position is the index just past the required arguments, so an array that ends there means
// that the size is not known, which is no error.
std::optional<std::uint64_t> planSize(const nlohmann::json& args, std::size_t position) {
    if (args.size() <= position) return std::nullopt;
    const nlohmann::json& value = args[position];
    // The library's parser stores whole numbers without a minus sign as unsigned, so -1, 1.5 and
    // "10" are all refused here.
    if (!value.is_number_unsigned())
        throw std::runtime_error("Malformed deployment plan: a file size is not a whole number of bytes.");
    return value.get<std::uint64_t>();
}

// Empty when (type, action) names no kind.
std::optional<DeploymentPlan::Operation> planOperation(ArchiveSourceTable& archives, std::int32_t type,
                                                       std::int32_t action, const nlohmann::json& args) {
    // Type 1 is a file and 0 a directory, matching what the writers take from isFile(). Action 0
    // removes, 1 adds and 2 modifies.
    if (type == 1 && action == 1) {
        DeploymentPlan::AddFile op;
        // This call has to come first: it proves that three arguments exist before args[1] and
        // args[2] are read.
        op.source = readDataSource(archives, planArgument(args, 0, 3));
        op.permissions = planPermissions(args[1]);
        op.hash = planHash(args[2]);
        return op;
    }
    if (type == 1 && action == 2) {
        DeploymentPlan::ModifyFile op;
        op.source = readDataSource(archives, planArgument(args, 0, 5));
        op.permissions = planPermissions(args[1]);
        op.previousPermissions = planPermissions(args[2]);
        op.hash = planHash(args[3]);
        op.previousHash = planHash(args[4]);
        return op;
    }
    if (type == 1 && action == 0) {
        DeploymentPlan::RemoveFile op;
        op.permissions = planPermissions(planArgument(args, 0, 2));
        op.hash = planHash(args[1]);
        return op;
    }
    if (type == 0 && action == 1) return DeploymentPlan::AddDirectory{planPermissions(planArgument(args, 0, 1))};
    if (type == 0 && action == 2) return DeploymentPlan::ModifyDirectory{planPermissions(planArgument(args, 0, 1))};
    if (type == 0 && action == 0) return DeploymentPlan::RemoveDirectory{};
    return std::nullopt;
}

}  // namespace

DeploymentPlan::FileSource readDataSource(ArchiveSourceTable& archives, const nlohmann::json& source) {
    // The library's at() throws for an absent key and for a source that is not an object, so no
    // separate check is needed here.
    const std::string& type = bj::string(source.at("type"));
    if (type == "filesystem")
        return DeploymentPlan::FilesystemSource{std::filesystem::path(bj::string(source.at("path")))};
    if (type == "remote") {
        std::filesystem::path path(bj::string(source.at("path")));
        return DeploymentPlan::RemoteSource{std::move(path), PatternSingular(bj::string(source.at("pattern")))};
    }
    if (type == "archive") {
        std::filesystem::path archive(bj::string(source.at("archive")));
        const std::string& pattern = bj::string(source.at("pattern"));
        // The first mention of an archive path creates an empty entry, which the next line fills;
        // later mentions find the same object. Both strings are read before this, so a missing
        // pattern leaves the table untouched.
        auto& shared = archives[archive];
        if (!shared) shared = std::make_shared<DeploymentPlan::ArchiveSource>(archive);
        return DeploymentPlan::ArchiveEntrySource{shared, PatternSingular(pattern)};
    }
    throw std::runtime_error("Unknown datasource type.");
}

DeploymentPlan readDeploymentPlan(const nlohmann::json& plan) {
    DeploymentPlan result;
    // The table lasts for this one call. The archive objects outlive it through the shared
    // pointers held by the steps.
    ArchiveSourceTable archives;
    const nlohmann::json& steps = bj::object(bj::member(plan, "steps"));
    for (const auto& [name, list] : steps.items()) {
        const std::filesystem::path destination(name);
        DeploymentPlan::StepQueue queue;
        for (const auto& element : bj::array(list)) {
            const std::int32_t type = bj::int32(bj::member(element, "type"));
            const std::int32_t action = bj::int32(bj::member(element, "action"));
            const nlohmann::json args = bj::array(bj::member(element, "args"));
            auto operation = planOperation(archives, type, action, args);
            // A pair that names no kind is dropped before its path and order are looked at, so
            // those may be absent or malformed. Its type, action and args have already been
            // checked.
            if (!operation) continue;
            DeploymentPlan::Step step;
            step.operation = std::move(*operation);
            step.path = std::filesystem::path(bj::string(bj::member(element, "path")));
            // Where a step acts is its own path: it must be the destination it is listed under, so
            // that a check of the destinations covers every path the plan touches.
            if (step.path != destination)
                throw std::runtime_error("Malformed deployment plan: the step's path " + step.path.string() +
                                         " differs from its destination " + name);
            step.order = bj::int32(bj::member(element, "order"));
            // The size follows the arguments read by planOperation: three for an added file, five
            // for a modified one. Other steps keep the size they were constructed with.
            if (type == 1 && action == 1) step.size = planSize(args, 3);
            if (type == 1 && action == 2) step.size = planSize(args, 5);
            queue.push_back(std::move(step));
        }
        // A destination whose list is empty, or whose steps were all passed over, still gets an
        // entry with an empty queue. Names that differ as text but are equal as paths share one
        // entry, and the later queue replaces the earlier.
        result.steps.insert_or_assign(destination, std::move(queue));
    }
    return result;
}

}  // namespace bw::bm::zep
