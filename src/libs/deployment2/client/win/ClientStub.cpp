/*
 * Receives the service's COM calls for one operation and passes them on to an IClient, with BSTR
 * texts converted to UTF-8. Conversion failures are caught here and answered with an HRESULT. The
 * object lives by its reference count and deletes itself when the last reference is released.
 */
#include "deployment2/client/win/ClientStub.h"

#include <exception>
#include <string>
#include <utility>

#include "bmcore/logging/Log.h"
#include "winsupport/ComText.h"

namespace bw::bm::deployment2 {

ClientStub::ClientStub(std::shared_ptr<IClient> client, ReportKind kind, std::function<void()> heard)
        : client_(std::move(client)), kind_(kind), heard_(std::move(heard)) {}

HRESULT ClientStub::QueryInterface(const IID& iid, void** out) {
    if (!out) return bw::platform::E_POINTER;
    if (iid == bw::platform::com::IID_IUnknown || iid == IID_IDeploymentClient2) {
        *out = static_cast<IDeploymentClient2*>(this);
        // The pointer handed out carries its own reference, which the receiver must release.
        AddRef();
        return bw::platform::S_OK;
    }
    *out = nullptr;
    return bw::platform::E_NOINTERFACE;
}

bw::platform::ULONG ClientStub::AddRef() { return ++refs_; }

bw::platform::ULONG ClientStub::Release() {
    // Kept in a local because refs_ no longer exists after the delete.
    const bw::platform::ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT ClientStub::Callback(int) { return bw::platform::S_OK; }

HRESULT ClientStub::CBProgressReport(int) {
    if (heard_) heard_();
    return bw::platform::S_OK;
}

HRESULT ClientStub::ReportProgress(unsigned progress, BSTR text) {
    // Runs before the text is converted, so even a report with a malformed text counts as a sign
    // of life.
    if (heard_) heard_();
    std::string utf8;
    try {
        utf8 = BW::Winsupport::fromBSTR(text);
    } catch (const std::exception&) {
        // Only this report is dropped; the operation goes on and can still complete.
        return bw::platform::E_INVALIDARG;
    }
    client_->reportProgress(kind_, DeployProgress{progress, 100, utf8});
    return bw::platform::S_OK;
}

HRESULT ClientStub::Complete(unsigned status, BSTR text) {
    if (heard_) heard_();
    std::string utf8;
    try {
        utf8 = BW::Winsupport::fromBSTR(text);
    } catch (const std::exception&) {
        // The call fails, and the operation still ends: a waiting caller must not wait forever.
        LOG(error) << "[deployment] Service client: a completion report with a text that is not well-formed UTF-16.";
        client_->Complete(Status::Error, "The service's completion text is not well-formed UTF-16.");
        return bw::platform::E_INVALIDARG;
    }
    // The number is not checked against the known statuses. An unlisted one is forwarded too, and
    // waitForCompletion treats it as a failure because it is not OK.
    const auto received = static_cast<Status>(status);
    LOG(info) << "[deployment] Service client: completion report with status " << toString(received)
              << ", extra text: " << utf8;
    client_->Complete(received, utf8);
    return bw::platform::S_OK;
}

}  // namespace bw::bm::deployment2
