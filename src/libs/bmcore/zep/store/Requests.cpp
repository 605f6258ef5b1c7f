/*
 * Maps the request enums to and from their texts, and gives each request type its checksum subject
 * and its event identity. The last two are overload sets, so the request's static type picks the
 * rule and a new request type needs an overload in each. Requests about a package use the package
 * id, and requests about an installed instance use the instance id.
 */
#include "bmcore/zep/store/Requests.h"

#include <stdexcept>

#include "bmcore/zep/store/AsyncId.h"

namespace bw::bm::zep {

// The match is exact and depends on case: "copy" or an empty text throws.
FileStrategy fileStrategyFromText(std::string_view text) {
    if (text == "None") return FileStrategy::None;
    if (text == "Copy") return FileStrategy::Copy;
    if (text == "Move") return FileStrategy::Move;
    throw std::runtime_error("Unknown file strategy.");
}

std::string_view fileStrategyText(FileStrategy strategy) {
    // With no default label, a number cast to the enum from outside its range leaves the switch
    // and meets the throw below. The returned views point at string literals, so they stay valid
    // for the whole run.
    switch (strategy) {
        case FileStrategy::None: return "None";
        case FileStrategy::Copy: return "Copy";
        case FileStrategy::Move: return "Move";
    }
    throw std::runtime_error("Unknown file strategy.");
}

InstallPreference installPreferenceFromText(std::string_view text) {
    if (text == "Never") return InstallPreference::Never;
    if (text == "IfNoConflicts") return InstallPreference::IfNoConflicts;
    if (text == "Always") return InstallPreference::Always;
    throw std::runtime_error("Unknown install preference.");
}

std::string_view installPreferenceText(InstallPreference preference) {
    switch (preference) {
        case InstallPreference::Never: return "Never";
        case InstallPreference::IfNoConflicts: return "IfNoConflicts";
        case InstallPreference::Always: return "Always";
    }
    throw std::runtime_error("Unknown install preference.");
}

RevisionFormat revisionFormatFromText(std::string_view text) {
    if (text == "archive") return RevisionFormat::archive;
    if (text == "file-reference") return RevisionFormat::fileReference;
    // This is a logic_error, while the two parsers above throw runtime_error; a handler for one
    // type does not catch the other.
    throw std::logic_error("Unknown RevisionFormat.");
}

std::string_view revisionFormatText(RevisionFormat format) {
    switch (format) {
        case RevisionFormat::archive: return "archive";
        case RevisionFormat::fileReference: return "file-reference";
    }
    throw std::logic_error("Unknown RevisionFormat.");
}

// No revision is passed, so two Make requests for one package have the same checksum whatever
// their other members hold.
std::uint32_t asyncIdChecksum(const Make& request) { return packageChecksum(request.package_id, std::nullopt); }
std::uint32_t asyncIdChecksum(const Push& request) { return instanceChecksum(request.instance_id); }
// Fetch, Preview and Install share this rule, so with equal ids their checksums are equal too; the
// checksum does not tell the operations apart.
std::uint32_t asyncIdChecksum(const Fetch& request) {
    return packageChecksum(request.package_id, request.package_revision_id);
}
std::uint32_t asyncIdChecksum(const Preview& request) {
    return packageChecksum(request.package_id, request.package_revision_id);
}
std::uint32_t asyncIdChecksum(const Install& request) {
    return packageChecksum(request.package_id, request.package_revision_id);
}
// Unlike Push and Remove, the revision counts here, so pulling two different revisions into one
// instance is told apart.
std::uint32_t asyncIdChecksum(const Pull& request) {
    return instanceChecksum(request.instance_id, request.package_revision_id);
}
std::uint32_t asyncIdChecksum(const Remove& request) { return instanceChecksum(request.instance_id); }

// Each overload writes one field and leaves the rest of the source alone, so a source reused for
// another kind of request would keep the earlier identity as well.
void describeSource(EventSource& source, const Make& request) { source.resource_package_id = request.package_id; }
void describeSource(EventSource& source, const Push& request) { source.instance_id = request.instance_id; }
void describeSource(EventSource& source, const Fetch& request) { source.resource_package_id = request.package_id; }
void describeSource(EventSource& source, const Preview& request) { source.resource_package_id = request.package_id; }
void describeSource(EventSource& source, const Install& request) { source.resource_package_id = request.package_id; }
void describeSource(EventSource& source, const Pull& request) { source.instance_id = request.instance_id; }
void describeSource(EventSource& source, const Remove& request) { source.instance_id = request.instance_id; }

}  // namespace bw::bm::zep
