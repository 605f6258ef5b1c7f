#pragma once
// The call-back object of one asynchronous call: the service's progress and completion reach the
// caller's IClient through it.
#include <atomic>
#include <functional>
#include <memory>

#include "deployment2/Interfaces.h"
#include "deployment2/Status.h"

namespace bw::bm::deployment2 {

class ClientStub final : public IDeploymentClient2 {
public:
    // Count 1, owned by the maker. `kind` is the kind its progress reports carry. `heard` runs on
    // every call from the service (a beat of CBProgressReport included), before it is handled.
    explicit ClientStub(std::shared_ptr<IClient> client, ReportKind kind = ReportKind::Progress,
                        std::function<void()> heard = {});

    HRESULT QueryInterface(const IID& iid, void** out) override;
    bw::platform::ULONG AddRef() override;
    bw::platform::ULONG Release() override;
    HRESULT Callback(int rval) override;
    // The service's beat while its task runs: nothing reaches the client.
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
    std::function<void()> heard_;
};

}  // namespace bw::bm::deployment2
