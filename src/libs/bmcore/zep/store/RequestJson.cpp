/*
 * Converts the page's JSON into the store's request records, and user variables in both
 * directions. Each request reader first checks that it has an object, then takes its keys in a
 * fixed order through shared helpers for required, optional and nested values. Because members are
 * assigned as they are read, an exception part way leaves the earlier ones changed, and the order
 * decides which of several bad keys is reported. The helpers return references or pointers into
 * the input document, which must therefore outlive the read.
 */
#include "bmcore/zep/store/RequestJson.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/InstallOverrides.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/VariableSource.h"

namespace bw::bm::zep {

namespace {

using nlohmann::json;

// Raises the same error id, 302, that the library's own conversions use, so callers can handle
// both alike.
[[noreturn]] void throwRequestJsonTypeError(const json& value, const std::string& expected) {
    throw json::type_error::create(302, "type must be " + expected + ", but is " + value.type_name(), &value);
}

// A required key is read with at(): indexing a constant object with a missing key is undefined in
// the library. A value that is not an object gets the error indexing it would give.
const json& requestObject(const json& j) {
    if (!j.is_object()) {
        throw json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") + j.type_name(), &j);
    }
    return j;
}

// Null means the key is absent. A key that holds JSON null still gives a valid pointer, so its
// conversion runs and, for a string or a map, throws.
const json* optionalRequestKey(const json& j, const char* key) {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Treats an explicit null like an absent key. Choosing between this and optionalRequestKey decides
// whether a client may send null for a member.
const json* optionalNonNullRequestKey(const json& j, const char* key) {
    const json* value = optionalRequestKey(j, key);
    return value && !value->is_null() ? value : nullptr;
}

// A nested options object starts from the request defaults, not from the model's; an absent one
// is those defaults (the bridge reads into records with the model's defaults).
InstallOptions readRequestInstallOptions(const json* value) {
    InstallOptions options{true, true, false};
    if (value) from_json(*value, options);
    return options;
}

DeploymentModificationOptions readRequestDeploymentOptions(const json* value) {
    DeploymentModificationOptions options{DeploymentMode::auto_, false, false};
    if (value) from_json(*value, options);
    return options;
}

// Pattern text to a set of source texts; null has no members.
PathPatterns readRequestPaths(const json& value) {
    PathPatterns paths;
    if (value.is_null()) return paths;
    if (!value.is_object()) throwRequestJsonTypeError(value, "object");
    for (const auto& [key, texts] : value.items()) {
        // Null is accepted for the whole value but not for a single entry, which must be an array
        // even when it has no texts.
        if (!texts.is_array()) throwRequestJsonTypeError(texts, "array");
        std::set<std::string> set;
        // The set sorts the texts and drops repeats: ["b", "a", "b"] is stored as a, b. An element
        // that is not a string throws.
        for (const auto& text : texts) set.insert(text.get<std::string>());
        paths.emplace(key, std::move(set));
    }
    return paths;
}

VariableSources readRequestVariables(const json& value) {
    VariableSources variables;
    readVariableSources(value, variables);
    return variables;
}

Constraints readRequestConstraints(const json& value) {
    Constraints constraints;
    from_json(value, constraints);
    return constraints;
}

// The package, its revision and the requirements: the first keys of fetch, install and preview.
template <class Request>
void readRequestPackageRevisionAndRequirements(const json& object, Request& request) {
    // Must be a string here; only Make also accepts a number as package id.
    request.package_id = requiredRequestKey(object, "package_id").get<std::string>();
    // A null revision is not the same as leaving the key out: it fails the string conversion.
    if (const json* v = optionalRequestKey(object, "package_revision_id"))
        request.package_revision_id = v->get<std::string>();
    if (const json* v = optionalRequestKey(object, "requirements"))
        request.requirements = v->get<std::map<std::string, std::string>>();
}

template <class Request>
void readRequestInstallOverrides(const json& object, Request& request) {
    if (const json* v = optionalRequestKey(object, "install_overrides")) {
        // Read into a separate record first, so a failed read leaves the request's own overrides
        // untouched.
        InstallOverrides overrides;
        from_json(*v, overrides);
        request.install_overrides = std::move(overrides);
    }
}

}  // namespace

// Only presence is checked, so a key holding null is returned and it is left to the conversion to
// reject it. In a value that is not an object, find() finds nothing and the field is reported as
// missing, which is why the request readers call requestObject first.
const json& requiredRequestKey(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::invalid_argument(std::string("missing field '") + key + "'");
    return *it;
}

std::string idToString(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    // The unsigned test must come first, because is_number_integer() is also true for unsigned
    // numbers. Read as signed, 18446744073709551615 would become "-1".
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    // Reached by floating values too: 5.0 is refused although it is whole.
    throw std::logic_error("Unexpected Id format.");
}

void from_json(const nlohmann::json& j, RevisionFormat& format) {
    format = revisionFormatFromText(j.get<std::string>());
}

std::int64_t readInstanceId(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        // A larger value, from 9223372036854775808 up, falls through to the range error at the
        // end.
        if (id <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(id);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // 2^63 is exact as a double; every finite value in [-2^63, 2^63) truncates into 64 bits.
        constexpr double bound = 9223372036854775808.0;
        const double number = value.get<double>();
        // The lower bound is included and the upper is not, since 2^63 itself does not fit. The
        // test comes before the cast because converting a double that is out of range is
        // undefined. 12.9 gives 12 and -12.9 gives -12, while NaN and infinities go on to the
        // error below.
        if (std::isfinite(number) && number >= -bound && number < bound) return static_cast<std::int64_t>(number);
    } else {
        throwRequestJsonTypeError(value, "number");
    }
    // Only numbers get here; other types have already thrown with the plain "number" message.
    throw json::type_error::create(302, "type must be number within the signed 64-bit range, but is " + value.dump(),
                                   &value);
}

void from_json(const nlohmann::json& j, CreateOptions& options) {
    // value() gives type error 306 for a value that is not an object. Keys are converted in
    // order, so the first bad one is the one reported.
    const json strategy = j.value("strategy", json("None"));
    // The default applies only to an absent key. Null or a number gets the same error as an
    // unknown text, not the library's type error.
    if (!strategy.is_string()) throw std::runtime_error("Unknown file strategy.");
    options.strategy = fileStrategyFromText(strategy.get_ref<const std::string&>());
    const json preference = j.value("install_preference", json("Always"));
    if (!preference.is_string()) throw std::runtime_error("Unknown install preference.");
    options.install_preference = installPreferenceFromText(preference.get_ref<const std::string&>());
    // Must be a real boolean when present: 0, "false" and null throw type error 302.
    options.ignore_file_ownership = j.value("ignore_file_ownership", false);
    // The default goes through the same text conversion as a sent value, so "archive" has to
    // remain a known name.
    from_json(j.value("revision_format", json("archive")), options.revision_format);
}

void from_json(const nlohmann::json& j, Fetch& request) {
    const json& object = requestObject(j);
    readRequestPackageRevisionAndRequirements(object, request);
    // The null pointer for an absent key is passed on purpose: the helper answers it with the
    // request defaults. The deployment options below work the same way.
    request.install_options = readRequestInstallOptions(optionalRequestKey(object, "install_options"));
    readRequestInstallOverrides(object, request);
    request.deployment_options = readRequestDeploymentOptions(optionalRequestKey(object, "deployment_options"));
}

void from_json(const nlohmann::json& j, Install& request) {
    const json& object = requestObject(j);
    readRequestPackageRevisionAndRequirements(object, request);
    // Required here, while Fetch accepts its absence. The helper takes a pointer, hence the
    // address of the returned reference.
    request.install_options = readRequestInstallOptions(&requiredRequestKey(object, "install_options"));
    request.deployment_options = readRequestDeploymentOptions(optionalRequestKey(object, "deployment_options"));
    // Kept as raw JSON with no check of its shape; even null is stored.
    if (const json* v = optionalRequestKey(object, "remote_meta")) request.remote_meta = *v;
}

void from_json(const nlohmann::json& j, Make& request) {
    const json& object = requestObject(j);
    // Accepts a string or an integer, so 42 and "42" name the same package.
    request.package_id = idToString(requiredRequestKey(object, "package_id"));
    if (const json* v = optionalRequestKey(object, "requirements"))
        request.requirements = v->get<std::map<std::string, std::string>>();
    request.constraints = readRequestConstraints(requiredRequestKey(object, "constraints"));
    if (const json* v = optionalRequestKey(object, "variables")) request.variables = readRequestVariables(*v);
    // A null value yields an empty map here, whereas in Push it leaves the member unset.
    if (const json* v = optionalRequestKey(object, "paths")) request.paths = readRequestPaths(*v);
    CreateOptions createOptions;
    from_json(requiredRequestKey(object, "create_options"), createOptions);
    request.create_options = createOptions;
    request.install_options = readRequestInstallOptions(&requiredRequestKey(object, "install_options"));
    request.deployment_options = readRequestDeploymentOptions(optionalRequestKey(object, "deployment_options"));
    if (const json* v = optionalRequestKey(object, "hooks")) request.hooks = readHooks(*v);
    if (const json* v = optionalRequestKey(object, "remote_meta")) request.remote_meta = *v;
}

void from_json(const nlohmann::json& j, Preview& request) {
    const json& object = requestObject(j);
    readRequestPackageRevisionAndRequirements(object, request);
    // The guard matters: calling the helper for an absent key would fill the optional with
    // defaults, and Preview could no longer tell that no options were sent.
    if (const json* v = optionalRequestKey(object, "install_options"))
        request.install_options = readRequestInstallOptions(v);
    readRequestInstallOverrides(object, request);
}

void from_json(const nlohmann::json& j, Pull& request) {
    const json& object = requestObject(j);
    request.instance_id = readInstanceId(requiredRequestKey(object, "instance_id"));
    if (const json* v = optionalRequestKey(object, "package_revision_id"))
        request.package_revision_id = v->get<std::string>();
    // Left unset when absent, so "not sent" stays distinct from "sent with default values".
    if (const json* v = optionalRequestKey(object, "deployment_options"))
        request.deployment_options = readRequestDeploymentOptions(v);
    if (const json* v = optionalNonNullRequestKey(object, "requirements"))
        request.requirements = v->get<std::map<std::string, std::string>>();
}

void from_json(const nlohmann::json& j, Push& request) {
    const json& object = requestObject(j);
    request.instance_id = readInstanceId(requiredRequestKey(object, "instance_id"));
    request.constraints = readRequestConstraints(requiredRequestKey(object, "constraints"));
    // Null is handed to the variable reader, while null for paths or hooks counts as not sent.
    if (const json* v = optionalRequestKey(object, "variables")) request.variables = readRequestVariables(*v);
    if (const json* v = optionalNonNullRequestKey(object, "paths")) request.paths = readRequestPaths(*v);
    CreateOptions createOptions;
    from_json(requiredRequestKey(object, "create_options"), createOptions);
    request.create_options = createOptions;
    if (const json* v = optionalRequestKey(object, "deployment_options"))
        request.deployment_options = readRequestDeploymentOptions(v);
    if (const json* v = optionalNonNullRequestKey(object, "hooks")) request.hooks = readHooks(*v);
}

void from_json(const nlohmann::json& j, Remove& request) {
    const json& object = requestObject(j);
    request.instance_id = readInstanceId(requiredRequestKey(object, "instance_id"));
    const json& keepFiles = requiredRequestKey(object, "keep_files");
    // Checked before any optional key, so no number or text is taken as a choice about keeping
    // files.
    if (!keepFiles.is_boolean()) throwRequestJsonTypeError(keepFiles, "boolean");
    request.keep_files = keepFiles.get<bool>();
    // Only the mode is read; a value that is not an object means `auto`.
    if (const json* v = optionalRequestKey(object, "deployment_options")) {
        // Once the key is present the optional is set, whatever the value's type, and the two
        // flags stay false even if the value names them.
        DeploymentModificationOptions options{DeploymentMode::auto_, false, false};
        readDeploymentModeField(*v, options.mode);
        request.deployment_options = options;
    }
    if (const json* v = optionalNonNullRequestKey(object, "requirements"))
        request.requirements = v->get<std::map<std::string, std::string>>();
}

void from_json(const nlohmann::json& j, UserVariable& variable) {
    const json& object = requestObject(j);
    variable.name = requiredRequestKey(object, "name").get<std::string>();
    variable.value = requiredRequestKey(object, "value").get<std::string>();
    variable.constraints = readRequestConstraints(requiredRequestKey(object, "constraints"));
}

void to_json(nlohmann::json& j, const UserVariable& variable) {
    // Built apart and moved in last, so j keeps its old value if converting the constraints
    // throws.
    json object = json::object();
    object["name"] = variable.name;
    object["value"] = variable.value;
    object["constraints"] = variable.constraints;
    j = std::move(object);
}

}  // namespace bw::bm::zep
