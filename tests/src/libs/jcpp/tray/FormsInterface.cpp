/*
 * Gives canned answers to bridge calls, so that a caller can tell from the answer how its request
 * was read. The methods build their results from constants and their arguments, and no state is
 * kept between calls. Where a request field would not show by itself, such as an optional part
 * being present, it is turned into a text like "with options". Two helpers supply the manifest and
 * the installed instance that the store methods fill in further. registerExports ties the methods
 * to the names they are called by.
 */
#include "FormsInterface.h"

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/VariableSource.h"

namespace bw::test {

namespace {

// One variable and one path that refers to it as {root}: with root at /x the path stands for /x/a,
// the first file that check reports.
fzep::Manifest formsManifest() {
    fzep::Manifest manifest;
    manifest.templ.variables.emplace("root", fzep::StringVariableSource("/x"));
    manifest.templ.paths.insert(fzep::PatternValue("{root}/a"));
    return manifest;
}

// Takes the two strings by value, so that literals and temporaries are moved into the instance.
fzep::InstalledPackageInstance formsInstalled(std::int64_t id, std::string packageId, std::string revisionId) {
    fzep::InstalledPackageInstance instance;
    instance.id = id;
    instance.package_id = std::move(packageId);
    instance.package_revision_id = std::move(revisionId);
    instance.manifest = formsManifest();
    return instance;
}

}  // namespace

std::vector<fzep::UserVariable> FormsInterface::varsSet(std::vector<fzep::UserVariable>&& variables) {
    // The parameter has a name and is therefore an lvalue in expressions; std::move hands its
    // contents on instead of copying them.
    return std::move(variables);
}

// Changes the instances in place, so whoever shares the set sees the added values too. The set
// must not be null, since the loop dereferences it at once; noHostSet gives the null answer.
FormsHostSet FormsInterface::hostSet(FormsHostSet&& set) {
    // What the page sent, with what detection adds and the page form leaves out.
    for (const auto& instance : set->instances()) {
        instance->setFoundLocales({"en_US"});
        instance->setMainExecutablePath("/opt/host/" + instance->instanceId());
        instance->setArchitecture(std::string("x64"));
    }
    return std::move(set);
}

FormsHostSet FormsInterface::noHostSet() { return nullptr; }

fzep::DetachedPackageInstance FormsInterface::fetch(fzep::Fetch&& request) {
    fzep::DetachedPackageInstance instance;
    instance.resource_package_id = request.package_id;
    // A request without a revision is answered with "latest", which makes the absent optional
    // visible in the result.
    instance.resource_package_revision_id = request.package_revision_id.value_or("latest");
    instance.manifest = formsManifest();
    for (const auto& [name, value] : request.requirements)
        instance.paths.emplace(fzep::PatternSingular(name), std::filesystem::path(value));
    return instance;
}

fzep::DetachedPackageInstance FormsInterface::preview(fzep::Preview&& request) {
    fzep::DetachedPackageInstance instance;
    instance.resource_package_id = request.package_id;
    // The revision id serves as a signal here: it tells whether install_options was set, not what
    // it held.
    instance.resource_package_revision_id = request.install_options ? "with options" : "without options";
    instance.manifest = formsManifest();
    return instance;
}

fzep::InstalledPackageInstance FormsInterface::install(fzep::Install&& request) {
    // The id is the constant 1; the parts copied below come back just as the request brought them.
    auto instance = formsInstalled(1, request.package_id, request.package_revision_id.value_or(""));
    instance.requirements.user = request.requirements;
    instance.install_options = request.install_options;
    instance.deployment_options = request.deployment_options;
    instance.remote_meta = request.remote_meta;
    return instance;
}

fzep::InstalledPackageInstance FormsInterface::pull(fzep::Pull&& request) {
    auto instance = formsInstalled(request.instance_id, "p", request.package_revision_id.value_or("latest"));
    // Without deployment options in the request the instance keeps its default ones.
    if (request.deployment_options) instance.deployment_options = *request.deployment_options;
    return instance;
}

fzep::InstalledPackageInstance FormsInterface::remove(fzep::Remove&& request) {
    auto instance = formsInstalled(request.instance_id, "p", request.keep_files ? "kept" : "removed");
    // Just the mode is carried over here, unlike pull, which copies the whole options.
    if (request.deployment_options) instance.deployment_options.mode = request.deployment_options->mode;
    return instance;
}

FormsCreateResult FormsInterface::make(fzep::Make&& request) {
    // Answers with the remote alternative of the variant, while push answers with the installed
    // one. The constraints are shown by their number: two of them give "r-2".
    return fzep::RemotePackageInstance{request.package_id, "r-" + std::to_string(request.constraints.size())};
}

FormsCreateResult FormsInterface::push(fzep::Push&& request) {
    return formsInstalled(request.instance_id, "p", request.paths ? "with paths" : "without paths");
}

fzep::PackageStatus FormsInterface::check(std::int64_t id) {
    fzep::PackageStatus status;
    status.id = id;
    status.resource_package_id = "p";
    status.resource_package_revision_id = "r1";
    status.variables = {{"root", "/x"}};
    status.files.emplace("/x/a", fzep::PackageFileStatus{fzep::PatternSingular("{root}/a"), 0});
    // The flags add up to 63, the six lowest bits set, against 0 for the first file.
    status.files.emplace("/x/b", fzep::PackageFileStatus{fzep::PatternSingular("{root}/b"), 1 | 2 | 4 | 8 | 16 | 32});
    return status;
}

std::map<std::int64_t, fzep::InstalledPackageInstance> FormsInterface::list() {
    std::map<std::int64_t, fzep::InstalledPackageInstance> instances;
    // Added in the order 9, 2, but std::map iterates by key, so 2 comes out first.
    instances.emplace(9, formsInstalled(9, "p9", "r9"));
    instances.emplace(2, formsInstalled(2, "p2", "r2"));
    instances.at(2).remote_meta = nlohmann::json{{"name", "café"}};
    return instances;
}

std::vector<fzep::EventSource> FormsInterface::currentOperations() {
    // One source names a package and the other an instance, so each leaves the other's field
    // unset.
    fzep::EventSource install("id-1", "Install");
    install.resource_package_id = "p";
    fzep::EventSource pull("id-2", "Pull");
    pull.instance_id = 7;
    return {install, pull};
}

fzep::Progress FormsInterface::progress(std::int64_t current, std::int64_t total) {
    return {"Uninstall", current, total};
}

bw::bm::entities::HostAppConfigUpdateResult FormsInterface::saveSettings(bool success) {
    // Filled by position, as are the results below: the order of the values must follow the order
    // of the struct's members.
    return {success, {"AI-9"}, {}, {{"AI-1", "Host é"}}};
}

bw::bm::entities::TransactionCompletion FormsInterface::runTransaction(std::string&& productId) {
    return {std::move(productId), {"H2", "H1"}, "", true};
}

bw::bm::entities::ActionProgress FormsInterface::actionProgress(unsigned int percentage) {
    return {{"prod", "prod-1", {"H1"}}, "Install", 1, 2, "Copying", percentage};
}

bw::bm::illex::ZXPStatus FormsInterface::zxp(bool withOutput) {
    // The argument turns all three values: true gives a false first value, a message, and an
    // output with a line break in it.
    return {!withOutput, withOutput ? "Failed." : "", withOutput ? "agent said\nno" : ""};
}

std::vector<bw::bm::js_fs::FSListing> FormsInterface::listing() {
    namespace fs = std::filesystem;
    return {{"/data/a é.txt", fs::file_type::regular, 5},
            {"/data/dir", fs::file_type::directory, 4096},
            {"/data/sock", fs::file_type::socket, 0}};
}

}  // namespace bw::test

namespace bw::bm::jcpp {
// The exported names are strings apart from the method names, and some differ, such as hostSet
// under "saveHostApplicationSettings". Renaming a method leaves its exported name as it is, but
// changing a string here changes what a caller must use.
void JCppTraits<bw::test::FormsInterface>::registerExports(jmeta::CppExportedObject<bw::test::FormsInterface>& e) {
    using I = bw::test::FormsInterface;
    e.addMethod("ZEPVarsSet", &I::varsSet);
    e.addMethod("saveHostApplicationSettings", &I::hostSet);
    e.addMethod("noHostSet", &I::noHostSet);
    e.addMethod("ZEPFetch", &I::fetch);
    e.addMethod("ZEPPreview", &I::preview);
    e.addMethod("ZEPInstall", &I::install);
    e.addMethod("ZEPPull", &I::pull);
    e.addMethod("ZEPRemove", &I::remove);
    e.addMethod("ZEPMake", &I::make);
    e.addMethod("ZEPPush", &I::push);
    e.addMethod("ZEPCheck", &I::check);
    e.addMethod("ZEPList", &I::list);
    e.addMethod("ZEPCurrentOperations", &I::currentOperations);
    e.addMethod("progress", &I::progress);
    e.addMethod("saveSettingsResult", &I::saveSettings);
    e.addMethod("runTransaction", &I::runTransaction);
    e.addMethod("actionProgress", &I::actionProgress);
    e.addMethod("ZXPInstall", &I::zxp);
    e.addMethod("FSList", &I::listing);
}
}  // namespace bw::bm::jcpp
