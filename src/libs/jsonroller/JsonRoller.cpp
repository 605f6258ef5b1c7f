#include "jsonroller/JsonRoller.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "bmcore/config/StandardFolders.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/LoggingSetup.h"
#include "bmcore/logging/files/FileSink.h"
#include "common/UiFriendlyException.h"

namespace bw::bm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChannel = "jsonroller";
constexpr const char* kSinkName = "JsonRoller";

// Shortens `line` to at most `max` bytes without splitting a UTF-8 sequence.
void cutAt(std::string& line, std::size_t max) {
    if (line.size() <= max) return;
    std::size_t size = max;
    while (size > 0 && (static_cast<unsigned char>(line[size]) & 0xC0) == 0x80) --size;
    line.resize(size);
}

// The house line form of a "Roller" record, cut to the longest line, then CR LF: the server
// reads the records as lines of that form.
boost::log::formatter recordLineFormatter() {
    return boost::log::formatter([base = loggingutils::makeFormatter()](const boost::log::record_view& rec,
                                                                        boost::log::formatting_ostream& out) {
        std::string line;
        {
            boost::log::formatting_ostream lineOut(line);
            base(rec, lineOut);
            lineOut.flush();
        }
        cutAt(line, JsonRoller::kMaxLineLength);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.write("\r\n", 2);
    });
}

}  // namespace

struct JsonRoller::Owner {
    std::unique_ptr<loggingutils::LoggingSetup> setup;
    fs::path folder;

    ~Owner() {
        // The set-up only lets go of its references: take the sink out so its last file closes.
        if (setup && setup->sink()) loggingutils::LoggingSetup::detachSink(setup->sink());
    }
};

JsonRoller::JsonRoller() : owner_(std::make_unique<Owner>()) {}

JsonRoller::~JsonRoller() = default;

loggingutils::FileSinkSettings JsonRoller::sinkSettings() {
    using fs::perms;
    loggingutils::FileSinkSettings s;
    s.extension = ".bwjson";
    s.sessionNamePattern = "%Y_%m_%d-%H_%M_%S";
    s.keepSessions = 128;
    s.totalBytes = 10485760;
    s.fileCount = 128;
    // The records are sent under this user's account: nobody else may add to them.
    s.filePermissions = perms::owner_read | perms::owner_write;
    s.folderPermissions = perms::owner_all;
    return s;
}

fs::path JsonRoller::setup(const Context& context) {
    std::error_code ec;
    const fs::file_status st = fs::status(context.folder, ec);
    if (fs::exists(st) && !fs::is_directory(st)) {
        const std::string text = context.folder.string() + " exists, but is not a directory";
        throw utils::UiFriendlyException(text, text);
    }
    preparePrivateFolder(context.folder);

    const loggingutils::FileSinkSettings settings = sinkSettings();
    const loggingutils::LoggingGroup group = loggingutils::createLoggingGroup(context.folder, settings);

    auto next = std::make_unique<loggingutils::LoggingSetup>(loggingutils::LoggingSetup::keepSinks);
    next->includeChannel(kChannel);
    loggingutils::addFileSink(kSinkName, group, *next, {}, settings);
    next->sink()->set_formatter(recordLineFormatter());

    // Only now the old sink goes (its last file closes): a failure above keeps records flowing
    // into the previous session folder.
    if (owner_->setup && owner_->setup->sink()) loggingutils::LoggingSetup::detachSink(owner_->setup->sink());
    owner_->setup = std::move(next);
    owner_->folder = group.path;
    return group.path;
}

fs::path JsonRoller::folder() const { return owner_->folder; }

void JsonRoller::log(const nlohmann::json& value) {
    // The replacing dump: text that is not UTF-8 must not throw on the main thread.
    LOG_TO(json_roller_logger(), trace) << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const bw::log::Logger& json_roller_logger() {
    static const bw::log::Logger logger = bw::log::Logger::channel(kChannel).asRoller();
    return logger;
}

}  // namespace bw::bm
