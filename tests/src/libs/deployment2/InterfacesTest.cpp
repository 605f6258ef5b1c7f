// The session interface's bundle calls over a real connection of this process: the proxy and the
// stub both programs use, the object RPC's own frame cap between them.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "deployment2/Interfaces.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "platform/Bstr.h"
#include "platform/com/Com.h"
#include "platform/com/Connection.h"
#include "platform/com/Marshal.h"

namespace bw::bm::deployment2 {
namespace {

namespace com = bw::platform::com;
using bw::platform::Bstr;
using bw::platform::E_NOTIMPL;
using bw::platform::S_OK;
using bw::platform::ULONG;

// A session that keeps the texts of the bundle calls it was given.
class TextKeepingSession final : public IDeploymentSession2 {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == com::IID_IUnknown || iid == IID_IDeploymentSession2) {
            *out = static_cast<IDeploymentSession2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return bw::platform::E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SomeMethod(int, int*) override { return E_NOTIMPL; }
    HRESULT UseCallback(int, IDeploymentClient2*) override { return E_NOTIMPL; }
    HRESULT ImmediateCall(int, int*) override { return E_NOTIMPL; }
    HRESULT AsyncCall(int, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT MandatorySetup() override { return E_NOTIMPL; }
    HRESULT Configure(BSTR, BSTR, unsigned*) override { return E_NOTIMPL; }
    HRESULT TransactionStartAsync(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT TransactionCommitAsync(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT TransactionRollbackAsync(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT InstallPackage(BSTR, BSTR, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, IDeploymentClient2*, unsigned*) override {
        return E_NOTIMPL;
    }
    HRESULT UninstallPackage(BSTR, SAFEARRAY*, SAFEARRAY*, IDeploymentClient2*, unsigned*) override {
        return E_NOTIMPL;
    }
    HRESULT ZEPCreate(std::int64_t, BSTR text, IDeploymentClient2*, unsigned* status) override {
        return keep(text, status);
    }
    HRESULT ZEPExecute(std::int64_t, BSTR text, IDeploymentClient2*, unsigned* status) override {
        return keep(text, status);
    }
    HRESULT ZEPCommit(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT ZEPRollback(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }
    HRESULT SetExpediteExit() override { return E_NOTIMPL; }
    HRESULT ZEPSetAside(std::int64_t, IDeploymentClient2*, unsigned*) override { return E_NOTIMPL; }

    std::vector<std::u16string> texts() {
        std::lock_guard guard(lock_);
        return texts_;
    }

private:
    HRESULT keep(BSTR text, unsigned* status) {
        std::lock_guard guard(lock_);
        texts_.emplace_back(text, bw::platform::sysStringLen(text));
        *status = 0;
        return S_OK;
    }
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::vector<std::u16string> texts_;
};

// Hands out the one session it was made with.
class OneSessionFactory final : public com::IClassFactory {
public:
    explicit OneSessionFactory(TextKeepingSession* session) : session_(session) { session_->AddRef(); }
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
            *out = static_cast<com::IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return bw::platform::E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            session_->Release();
            delete this;
        }
        return left;
    }
    HRESULT CreateInstance(com::IUnknown*, const IID& iid, void** out) override {
        return session_->QueryInterface(iid, out);
    }
    HRESULT LockServer(com::BOOL) override { return S_OK; }

private:
    TextKeepingSession* session_;
    std::atomic<ULONG> refs_{1};
};

// Both ends of a connected pair of this process, the server serving `session`.
struct SessionOverAPair {
    std::shared_ptr<com::detail::Connection> server;
    std::shared_ptr<com::detail::Connection> client;
    com::ComPtr<IDeploymentSession2> proxy;

    explicit SessionOverAPair(TextKeepingSession* session) {
        registerDeploymentInterfaces();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        const com::PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
        server = com::detail::Connection::open(
            bm::utils::UniqueFd(sv[0]), self, com::detail::Connection::Role::Server,
            [session](const CLSID&) -> com::IUnknown* { return new OneSessionFactory(session); });
        client = com::detail::Connection::open(bm::utils::UniqueFd(sv[1]), self, com::detail::Connection::Role::Client);
        void* out = nullptr;
        if (client->create(CLSID_BWDeploymentService2, IID_IDeploymentSession2, &out) == S_OK)
            proxy = com::ComPtr<IDeploymentSession2>::attach(static_cast<IDeploymentSession2*>(out));
    }
    ~SessionOverAPair() {
        proxy.reset();
        if (client) client->close();
        if (server) server->close();
    }
};

class DeploymentSessionCalls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { com::coUninitialize(); }
};

TEST_F(DeploymentSessionCalls, ABundleTextAtThePipesLimitCrossesTheConnectionWhole) {
    // ASCII, as plans nearly are: as UTF-16 this text would be twice the frame cap. (Other forms
    // take on the wire what they take in the measured text: the codec's own test.)
    const std::u16string sent(maxExecuteArgumentsBytes, u'{');
    const auto session = com::ComPtr<TextKeepingSession>::attach(new TextKeepingSession);
    {
        SessionOverAPair pair(session.get());
        ASSERT_TRUE(pair.proxy);
        const Bstr text = Bstr::copyOf(sent);
        unsigned status = 1;
        EXPECT_EQ(pair.proxy->ZEPExecute(7, text.get(), nullptr, &status), S_OK);
        EXPECT_EQ(status, 0u);
    }
    const auto texts = session->texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0] == sent) << texts[0].size() << " units arrived of " << sent.size();
}

TEST_F(DeploymentSessionCalls, ABundleTextThatIsNotUtf8IsRefusedByTheStubAndTheConnectionServesOn) {
    const auto session = com::ComPtr<TextKeepingSession>::attach(new TextKeepingSession);
    {
        SessionOverAPair pair(session.get());
        ASSERT_TRUE(pair.proxy);
        void* core = nullptr;
        ASSERT_EQ(pair.proxy->QueryInterface(com::detail::IID_ProxyCore, &core), S_OK);
        const auto target = static_cast<com::ProxyCore*>(core)->target();
        static_cast<com::ProxyCore*>(core)->proxyRelease();
        // ZEPExecute (the 13th method) as a client that does not keep to UTF-8 would send it; the
        // bytes: an overlong form, an encoded surrogate, a byte no UTF-8 has, a cut sequence, and
        // a length past what was sent.
        const std::vector<std::vector<std::uint32_t>> bodies = {
            {2, 0x80C0},                    // C0 80
            {3, 0x80A0ED},                  // ED A0 80
            {1, 0xFF},          {2, 0xE2},  // E2 then NUL: a cut three-byte form
            {4096, 0x7B7B7B7B},
        };
        for (const auto& body : bodies) {
            SCOPED_TRACE(body[0]);
            com::Writer w(target.connection);
            w.putInt64(7);
            // The length, then the text's bytes four at a time (the byte order of the length).
            w.putUInt(body[0]);
            for (std::size_t k = 1; k < body.size(); ++k) w.putUInt(body[k]);
            std::vector<std::uint8_t> reply;
            std::size_t offset = 0;
            std::vector<std::uint64_t> pins;
            EXPECT_EQ(target.connection->call(target.objectId, IID_IDeploymentSession2, 12, w, &reply, &offset, &pins),
                      bw::platform::RPC_E_INVALID_DATA);
        }
        EXPECT_TRUE(session->texts().empty());
        const Bstr text = Bstr::copyOf(u"{\"aPlan\":{}}");
        unsigned status = 1;
        EXPECT_EQ(pair.proxy->ZEPExecute(7, text.get(), nullptr, &status), S_OK);
        EXPECT_EQ(status, 0u);
    }
    ASSERT_EQ(session->texts().size(), 1u);
    EXPECT_TRUE(session->texts()[0] == u"{\"aPlan\":{}}");
}

}  // namespace
}  // namespace bw::bm::deployment2
