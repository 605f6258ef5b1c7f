#include "bmcore/logging/files/ProcessLogging.h"

#include <boost/log/core/core.hpp>
#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LoggingSetup.h"

namespace bw::bm::loggingutils {

namespace {

bool isTokenDelimiter(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '/':
        case '?':
        case '#':
        case '"':
        case '\'':
        case '(':
        case ')':
        case '[':
        case ']':
        case ',':
        case ';':
        case '=':
        case '<':
        case '>':
        case '@': return true;
        default: return false;
    }
}

bool startsHost(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '[' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Where the user information of a URL around `at` begins: just after "://", when nothing between
// there and `at` ends the authority. User information may hold the sub-delimiters ('=', ',', ';',
// '(' and so on) that end a bare token. npos when `at` is not inside an authority.
std::size_t authorityStart(const std::string& text, std::size_t at) {
    for (std::size_t i = at; i > 0; --i) {
        const char c = text[i - 1];
        if (c == '/') return i >= 3 && text.compare(i - 3, 3, "://") == 0 ? i : std::string::npos;
        if (c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
            static_cast<unsigned char>(c) <= 0x20)
            return std::string::npos;
    }
    return std::string::npos;
}

}  // namespace

// Removes "user:password@" after "scheme://" (any user information there), and a bare
// "user:password@host" as proxy settings write it. A bare "name@host" without a colon is an address
// and stays, as does "mailto:name@host".
std::string redactCredentials(const std::string& input) {
    std::string text = input;
    std::size_t pos = 0;
    while ((pos = text.find('@', pos)) != std::string::npos) {
        std::size_t start = authorityStart(text, pos);
        const bool afterScheme = start != std::string::npos;
        if (!afterScheme) {
            start = pos;
            while (start > 0 && !isTokenDelimiter(text[start - 1])) --start;
        }
        const std::string_view userInfo(text.data() + start, pos - start);
        const bool hostFollows = pos + 1 < text.size() && startsHost(text[pos + 1]);
        const bool bareCredential = !afterScheme && hostFollows && userInfo.find(':') != std::string_view::npos &&
                                    userInfo.rfind("mailto:", 0) != 0 && userInfo.front() != ':';
        if (afterScheme || bareCredential) {
            text.erase(start, pos + 1 - start);
            pos = start;
        } else {
            ++pos;
        }
    }
    return text;
}

void redactCredentials(nlohmann::json& value) {
    if (value.is_string()) {
        value = redactCredentials(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) redactCredentials(element);
    }
}

std::string logFileHeader(const nlohmann::json& uploaderContext) {
    nlohmann::json redacted = uploaderContext;
    redactCredentials(redacted);
    return redacted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n---\n";
}

}  // namespace bw::bm::loggingutils

namespace bw::bm {

loggingutils::LoggingGroup startLogging(const std::filesystem::path& groupFolder, const nlohmann::json& uploaderContext,
                                        const loggingutils::LogLevels& levels) {
    loggingutils::LoggingGroup group = makeLoggingGroup(groupFolder);
    // The context is fixed for the run: made (and redacted) once, written at the top of every file.
    const std::string header = loggingutils::logFileHeader(uploaderContext);
    initializeProcessLogging(
        "Tray", group, [header](std::ostream& out) { out << header; }, levels);
    return group;
}

void initializeProcessLogging(const std::string& module, const loggingutils::LoggingGroup& group,
                              const loggingutils::OpenHandler& openHandler, const loggingutils::LogLevels& levels) {
    {
        loggingutils::LoggingSetup setup;
        setup.excludeChannel("jsonroller");
        if (levels.console) setup.addConsoleSink(*levels.console);
        if (levels.files) {
            setup.setMinimumSeverity(*levels.files);
            loggingutils::addFileSink(module, group, setup, openHandler, loggingutils::processLogSettings());
        }
    }
    if (!levels.console && !levels.files) {
        // Without any sink the logging core would print every record itself.
        boost::log::core::get()->set_logging_enabled(false);
        return;
    }
    LOG(info) << "Initialized logging for module " << module;
}

}  // namespace bw::bm
