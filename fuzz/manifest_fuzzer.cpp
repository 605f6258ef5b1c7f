// Manifest reader under arbitrary input, read as the system reads it (the nesting limit first):
// malformed JSON, deep nesting and wrong types must end in exceptions, never in a crash; whatever
// is accepted must write back to a document that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "common/JsonParse.h"

namespace zep = bw::bm::zep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document =
        bw::bm::utils::parseJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (document.is_discarded()) return 0;

    zep::Manifest manifest;
    try {
        document.get_to(manifest);
    } catch (const std::exception&) {
        return 0;
    }

    const nlohmann::json written = manifest;
    zep::Manifest reread;
    try {
        written.get_to(reread);
    } catch (const std::exception&) {
        std::abort();  // what we write we must be able to read
    }
    if (nlohmann::json(reread) != written) std::abort();
    if (!zep::diffManifests(manifest, reread).empty()) std::abort();

    // The same document as an environment, resolving the manifest's files through it.
    zep::InstallationEnvironment environment;
    try {
        document.get_to(environment);
        (void)zep::resolveAllFilePatterns(manifest, environment);
    } catch (const std::exception&) {}
    return 0;
}
