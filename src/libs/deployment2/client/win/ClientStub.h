#pragma once
// The call-back object of one asynchronous call: the service's progress and completion reach the
// caller's IClient through it.
#include <atomic>
#include <memory>

#include "deployment2/Interfaces.h"
#include "deployment2/Status.h"

namespace bw::bm::deployment2 {

class ClientStub final : public IDeploymentClient2 {
public:
    // Count 1, owned by the maker. `kind` is the kind its progress reports carry.
    explicit ClientStub(std::shared_ptr<IClient> client, ReportKind kind = ReportKind::Progress);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    bw::platform::ULONG AddRef() override;
    bw::platform::ULONG Release() override;
    HRESULT Callback(int rval) override;
    HRESULT CBProgressReport(int percent) override;
    // To the client as {progress, 100, text} of the stub's kind.
    HRESULT ReportProgress(unsigned progress, BSTR text) override;
    // Logged ("[deployment] Service client: completion report with status ..."), then forwarded.
    HRESULT Complete(unsigned status, BSTR text) override;

private:
    ~ClientStub() = default;

    std::atomic<bw::platform::ULONG> refs_{1};
    std::shared_ptr<IClient> client_;
    ReportKind kind_;
};

}  // namespace bw::bm::deployment2
