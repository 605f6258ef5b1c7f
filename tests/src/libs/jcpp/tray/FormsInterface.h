/*
 * Declares a stateless class of sample methods and the JCppTraits specialization that lets the
 * bridge serve it. The trait gives the endpoint's name, the formatter for the values and the
 * function that registers the methods, so the class itself holds nothing about the bridge. A
 * method added to the class also needs an entry in registerExports.
 */
#pragma once
// An interface the bridge serves to show the JSON forms of the store's requests and results, the
// host-application set and the other values the page exchanges: each member takes one of them or
// returns one, built from what it was given.
#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "bmcore/zep/ZXPStatus.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/RequestJson.h"
#include "bmcore/zep/store/ResultJson.h"
#include "detector/HostAppInstance.h"
#include "detector/HostAppPageJson.h"
#include "detector/TransactionRecords.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/JCppTraits.h"
#include "jcpp/tray/FSListing.h"
#include "jcpp/tray/TrayCppTypeFormatter.h"

namespace bw::test {

namespace fzep = bw::bm::zep;
using FormsCreateResult = std::variant<fzep::InstalledPackageInstance, fzep::RemotePackageInstance>;
using FormsHostSet = std::shared_ptr<bw::bm::entities::HostAppInstanceSet>;

class FormsInterface {
public:
    // Requests and other larger arguments are taken as rvalue references, so a method may move
    // from them and the caller must not rely on their contents afterwards.
    std::vector<fzep::UserVariable> varsSet(std::vector<fzep::UserVariable>&& variables);
    FormsHostSet hostSet(FormsHostSet&& set);
    FormsHostSet noHostSet();
    fzep::DetachedPackageInstance fetch(fzep::Fetch&& request);
    fzep::DetachedPackageInstance preview(fzep::Preview&& request);
    fzep::InstalledPackageInstance install(fzep::Install&& request);
    fzep::InstalledPackageInstance pull(fzep::Pull&& request);
    fzep::InstalledPackageInstance remove(fzep::Remove&& request);
    FormsCreateResult make(fzep::Make&& request);
    FormsCreateResult push(fzep::Push&& request);
    fzep::PackageStatus check(std::int64_t id);
    std::map<std::int64_t, fzep::InstalledPackageInstance> list();
    std::vector<fzep::EventSource> currentOperations();
    fzep::Progress progress(std::int64_t current, std::int64_t total);
    bw::bm::entities::HostAppConfigUpdateResult saveSettings(bool success);
    bw::bm::entities::TransactionCompletion runTransaction(std::string&& productId);
    bw::bm::entities::ActionProgress actionProgress(unsigned int percentage);
    bw::bm::illex::ZXPStatus zxp(bool withOutput);
    std::vector<bw::bm::js_fs::FSListing> listing();
};

}  // namespace bw::test

namespace bw::bm::jcpp {
// An explicit specialization has to be declared before its first use for this class, so it stands
// in the header beside the class.
template <>
struct JCppTraits<bw::test::FormsInterface> {
    static constexpr const char* endpointName = "BridgeForms.Main";
    using Formatter = jmeta::TrayCppTypeFormatter<bw::test::FormsInterface>;
    static void registerExports(jmeta::CppExportedObject<bw::test::FormsInterface>& exports);
};
}  // namespace bw::bm::jcpp
