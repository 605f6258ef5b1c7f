#pragma once
// The usage-record roller: writes each JSON message of the plug-ins as one line of a rolling
// ".bwjson" file in the current usage session folder, and moves on to a new session folder on
// request (at start, when usage reporting is switched on, and at every upload pass).
//
//     auto roller = std::make_shared<JsonRoller>();
//     roller->setup({configuration.getPath("usage.prefix")});
//     JsonRoller::log(message);   // on the main thread
//
// A session folder holds the sub-folder "JsonRoller" with 000.bwjson, 001.bwjson, ...; each line
// is "[<local time>]  <compact JSON> " and CR LF, cut at 32,768 bytes before the line end.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/files/LoggingGroup.h"

namespace bw::bm {

class JsonRoller {
public:
    struct Context {
        // The folder in which the new session folder is made (usage.prefix).
        std::filesystem::path folder;
    };

    // Longest record line before its line end, in bytes.
    static constexpr std::size_t kMaxLineLength = 32768;

    JsonRoller();
    ~JsonRoller();
    JsonRoller(const JsonRoller&) = delete;
    JsonRoller& operator=(const JsonRoller&) = delete;

    // Makes a new session folder in context.folder (a private folder of the user: made 0700 when
    // missing, refused when it is a link or another user's) and moves the record sink there;
    // returns the new session folder. On failure the previous sink stays in place. Throws
    // utils::UiFriendlyException when the folder exists and is no directory, std::runtime_error
    // from the private-folder check and the file-system error of a creation.
    std::filesystem::path setup(const Context& context);

    // The session folder the records go to: the last one setup made (empty before that).
    std::filesystem::path folder() const;

    // Writes `value` as one usage record; nothing happens while no roller sink is attached.
    static void log(const nlohmann::json& value);

    // The file and session settings of the records (".bwjson", 128 sessions, 10 MiB in 128 files,
    // owner bits only).
    static loggingutils::FileSinkSettings sinkSettings();

private:
    struct Owner;
    std::unique_ptr<Owner> owner_;
};

// The logger of usage records: channel "jsonroller", records marked "Roller". Made on first use.
const bw::log::Logger& json_roller_logger();

}  // namespace bw::bm
