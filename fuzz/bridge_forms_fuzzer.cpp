// The page's JSON forms under arbitrary documents: every reader either gives a record or throws,
// never crashes; what was read is written back and serialised without a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/zep/store/RequestJson.h"
#include "bmcore/zep/store/ResultJson.h"
#include "detector/HostAppPageJson.h"
#include "jcpp/tray/RequirementsArgument.h"

namespace {

namespace fzep = bw::bm::zep;

// The unqualified from_json is found by argument-dependent lookup, so each record type brings its
// own reader. A false result may leave the record half filled, so callers use the record only
// after true. An exception not derived from std::exception passes through and ends the run.
template <class Record>
bool formsFuzzRead(const nlohmann::json& document, Record& record) {
    try {
        from_json(document, record);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// With the replace handler, a string holding invalid UTF-8 is written with replacement characters;
// under the default strict handler dump would throw on it.
void formsFuzzSerialise(const nlohmann::json& value) {
    (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last argument turns parser exceptions off, so a syntax error comes back as a discarded
    // value and input that is not JSON ends here.
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;

    fzep::Fetch fetch;
    // The results of this run of readers are ignored: one document rarely fits more than one form,
    // and a refusal by one must not keep it from the next.
    formsFuzzRead(document, fetch);
    fzep::Install install;
    formsFuzzRead(document, install);
    fzep::Make make;
    formsFuzzRead(document, make);
    fzep::Preview preview;
    formsFuzzRead(document, preview);
    fzep::Pull pull;
    formsFuzzRead(document, pull);
    fzep::Push push;
    formsFuzzRead(document, push);
    fzep::Remove remove;
    formsFuzzRead(document, remove);
    fzep::CreateOptions createOptions;
    formsFuzzRead(document, createOptions);

    fzep::UserVariable variable;
    // Writing back happens outside any try, so a variable that was read but cannot be written
    // fails the run. In the list form below, reading and writing share one try, and an exception
    // from either is accepted.
    if (formsFuzzRead(document, variable)) formsFuzzSerialise(nlohmann::json(variable));
    try {
        formsFuzzSerialise(nlohmann::json(document.get<std::vector<fzep::UserVariable>>()));
    } catch (const std::exception&) {}

    std::shared_ptr<bw::bm::entities::HostAppInstanceSet> set;
    if (formsFuzzRead(document, set)) {
        nlohmann::json page;
        bw::bm::entities::writePageJson(page, set);
        formsFuzzSerialise(page);
    }
    // Each remaining reader has its own try, since a throw in a shared one would skip those after
    // it.
    try {
        (void)bw::bm::tray_agent::parseRequirements(document);
    } catch (const std::exception&) {}
    try {
        (void)fzep::readInstanceId(document);
    } catch (const std::exception&) {}
    try {
        (void)fzep::idToString(document);
    } catch (const std::exception&) {}
    return 0;
}
