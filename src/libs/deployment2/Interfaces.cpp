/*
 * Carries calls on the session and client interfaces between two programs. A proxy method writes
 * its arguments into a Writer and sends them under a method number. The stub for that interface
 * switches on the number, reads the arguments back in the same order, calls the real object and
 * writes the result value, if there is one, for the proxy to read. Nothing in the data names the
 * fields, so a change to one side's order or types must be made on the other side too.
 * Registration ties each interface to its proxy and stub and has to come before the first call.
 */
#include "deployment2/Interfaces.h"

#include <mutex>

#include "platform/com/Marshal.h"

namespace bw::bm::deployment2 {

namespace {
// The marshalling code reads best unqualified; the directives stay inside this namespace so that they
// reach no other file of a unity batch.
namespace deployment_iface_marshal {

using namespace bw::platform;
using namespace bw::platform::com;

// Method numbers follow the interfaces' declaration order.
enum SessionMethod : std::uint32_t {
    // Counting starts at 0, so kSomeMethod is 0, kZepCreate is 11 and kZepSetAside is 16. The
    // number is what travels: a new entry in the middle would shift those after it, and a program
    // built with the old list would reach the wrong method. Add new ones at the end, here and in
    // the interface.
    kSomeMethod,
    kUseCallback,
    kImmediateCall,
    kAsyncCall,
    kMandatorySetup,
    kConfigure,
    kTransactionStart,
    kTransactionCommit,
    kTransactionRollback,
    kInstallPackage,
    kUninstallPackage,
    kZepCreate,
    kZepExecute,
    kZepCommit,
    kZepRollback,
    kSetExpediteExit,
    kZepSetAside,
};

// Counted from 0 on its own: 0 is kCallback here but kSomeMethod for the session. The two cannot
// be confused, because each interface is registered with its own stub.
enum ClientMethod : std::uint32_t { kCallback, kCBProgressReport, kReportProgress, kComplete };

// Stands in for a client that lives in the other program. None of these methods has an out
// parameter, so each passes no reply reader to call() and hands back only the HRESULT.
class ClientProxy : public Proxy<IDeploymentClient2> {
public:
    using Proxy::Proxy;
    HRESULT Callback(int rval) override {
        Writer w = args();
        w.putInt(rval);
        return call(kCallback, w);
    }
    HRESULT CBProgressReport(int percent) override {
        Writer w = args();
        w.putInt(percent);
        return call(kCBProgressReport, w);
    }
    HRESULT ReportProgress(unsigned progress, BSTR text) override {
        Writer w = args();
        w.putUInt(progress);
        w.putBstr(text);
        return call(kReportProgress, w);
    }
    HRESULT Complete(unsigned status, BSTR text) override {
        Writer w = args();
        w.putUInt(status);
        w.putBstr(text);
        return call(kComplete, w);
    }
};

// The Writer stays unnamed because no client method returns a value beside its HRESULT.
HRESULT clientStub(IDeploymentClient2* obj, std::uint32_t method, Reader& in, Writer&) {
    switch (method) {
        case kCallback: return obj->Callback(in.getInt());
        case kCBProgressReport: return obj->CBProgressReport(in.getInt());
        case kReportProgress: {
            // Read into locals first, since C++ leaves the evaluation order of function arguments
            // open: with both reads inside the call, the text could be taken from the data before
            // the number.
            const unsigned progress = in.getUInt();
            Bstr text = in.getBstr();
            return obj->ReportProgress(progress, text.get());
        }
        case kComplete: {
            const unsigned status = in.getUInt();
            Bstr text = in.getBstr();
            return obj->Complete(status, text.get());
        }
        // A number outside the enum is answered without reading arguments or touching the object.
        default: return RPC_E_INVALID_DATA;
    }
}

// Stands in for the service's session object. Methods with an out pointer test it before anything
// is written, so a null one gives E_POINTER and no call is sent. Methods with the same argument
// layout share a private helper and differ only in the number they pass.
class SessionProxy : public Proxy<IDeploymentSession2> {
public:
    using Proxy::Proxy;
    HRESULT SomeMethod(int a, int* b) override { return intCall(kSomeMethod, a, b); }
    HRESULT ImmediateCall(int a, int* b) override { return intCall(kImmediateCall, a, b); }
    HRESULT UseCallback(int a, IDeploymentClient2* client) override {
        Writer w = args();
        w.putInt(a);
        w.putInterface(client);
        return call(kUseCallback, w);
    }
    // Two results come back: the HRESULT, and the value the object stored through its own retcode
    // pointer, which the stub sends as the reply.
    HRESULT AsyncCall(int a, IDeploymentClient2* client, unsigned* retcode) override {
        if (!retcode) return E_POINTER;
        Writer w = args();
        w.putInt(a);
        w.putInterface(client);
        return callStatus(kAsyncCall, w, retcode);
    }
    HRESULT MandatorySetup() override {
        Writer w = args();
        return call(kMandatorySetup, w);
    }
    HRESULT Configure(BSTR configuration, BSTR fsParams, unsigned* status) override {
        if (!status) return E_POINTER;
        Writer w = args();
        w.putBstr(configuration);
        w.putBstr(fsParams);
        return callStatus(kConfigure, w, status);
    }
    HRESULT TransactionStartAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kTransactionStart, id, client, retcode);
    }
    HRESULT TransactionCommitAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kTransactionCommit, id, client, retcode);
    }
    HRESULT TransactionRollbackAsync(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kTransactionRollback, id, client, retcode);
    }
    // Path, signature, the three arrays in the order hosts, variables, extra, then the client: the
    // stub reads exactly this sequence. Swapping two arrays on one side only would still read
    // without a type mismatch, but deliver them under each other's names.
    HRESULT InstallPackage(BSTR path, BSTR signature, SAFEARRAY* hosts, SAFEARRAY* variables, SAFEARRAY* extra,
                           IDeploymentClient2* client, unsigned* status) override {
        if (!status) return E_POINTER;
        Writer w = args();
        w.putBstr(path);
        w.putBstr(signature);
        w.putSafeArray(hosts);
        w.putSafeArray(variables);
        w.putSafeArray(extra);
        w.putInterface(client);
        return callStatus(kInstallPackage, w, status);
    }
    HRESULT UninstallPackage(BSTR productInstanceId, SAFEARRAY* hosts, SAFEARRAY* extra, IDeploymentClient2* client,
                             unsigned* status) override {
        if (!status) return E_POINTER;
        Writer w = args();
        w.putBstr(productInstanceId);
        w.putSafeArray(hosts);
        w.putSafeArray(extra);
        w.putInterface(client);
        return callStatus(kUninstallPackage, w, status);
    }
    HRESULT ZEPCreate(std::int64_t id, BSTR createArgs, IDeploymentClient2* client, unsigned* status) override {
        return bundleCall(kZepCreate, id, createArgs, client, status);
    }
    HRESULT ZEPExecute(std::int64_t id, BSTR executeArgs, IDeploymentClient2* client, unsigned* status) override {
        return bundleCall(kZepExecute, id, executeArgs, client, status);
    }
    HRESULT ZEPCommit(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kZepCommit, id, client, retcode);
    }
    HRESULT ZEPRollback(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kZepRollback, id, client, retcode);
    }
    HRESULT SetExpediteExit() override {
        Writer w = args();
        return call(kSetExpediteExit, w);
    }
    HRESULT ZEPSetAside(std::int64_t id, IDeploymentClient2* client, unsigned* retcode) override {
        return transactionCall(kZepSetAside, id, client, retcode);
    }

private:
    // ImmediateCall(5, &b), for example, sends method number 2 with the integer 5; the stub
    // answers with one integer, which the lambda stores in b.
    HRESULT intCall(std::uint32_t method, int a, int* b) {
        if (!b) return E_POINTER;
        Writer w = args();
        w.putInt(a);
        return call(method, w, [&](Reader& r) { *b = r.getInt(); });
    }
    // Sends arguments already written and reads one unsigned value as the reply. It does not test
    // `status`, so each caller has to reject null first, as the present ones do.
    HRESULT callStatus(std::uint32_t method, Writer& w, unsigned* status) {
        return call(method, w, [&](Reader& r) { *status = r.getUInt(); });
    }
    // Layout for the methods that take just an id and a client. The stub handles their numbers in
    // one shared case, so a change here affects all of them.
    HRESULT transactionCall(std::uint32_t method, std::int64_t id, IDeploymentClient2* client, unsigned* retcode) {
        if (!retcode) return E_POINTER;
        Writer w = args();
        w.putInt64(id);
        w.putInterface(client);
        return callStatus(method, w, retcode);
    }
    // Layout for ZEPCreate and ZEPExecute: id, text as UTF-8, client.
    HRESULT bundleCall(std::uint32_t method, std::int64_t id, BSTR text, IDeploymentClient2* client, unsigned* status) {
        if (!status) return E_POINTER;
        Writer w = args();
        w.putInt64(id);
        // A plan or a file list is JSON, nearly all ASCII: as UTF-8 it takes half the pipe. Text
        // that is not well-formed UTF-16 fails the call here, as the service would fail it.
        try {
            // The stub must read this with getBstrFromUtf8; the plain getBstr belongs to putBstr.
            w.putBstrAsUtf8(text);
        } catch (const ComError& e) {
            // The exception's code becomes the method's result, since callers of the interface
            // expect an HRESULT. Nothing has been sent at this point and *status is unchanged.
            return e.error();
        }
        w.putInterface(client);
        return callStatus(method, w, status);
    }
};

// Out values start at 0 and are written whatever the HRESULT is, so a method that fails before
// setting its result still sends a defined value.
HRESULT sessionStub(IDeploymentSession2* obj, std::uint32_t method, Reader& in, Writer& out) {
    switch (method) {
        case kSomeMethod:
        case kImmediateCall: {
            const int a = in.getInt();
            int b = 0;
            const HRESULT hr = method == kSomeMethod ? obj->SomeMethod(a, &b) : obj->ImmediateCall(a, &b);
            out.putInt(b);
            return hr;
        }
        case kUseCallback: {
            const int a = in.getInt();
            // `client` holds the interface for the length of the call and the object gets a plain
            // pointer. By the COM rule, an object that calls back after returning must take its
            // own reference.
            auto client = in.getInterface<IDeploymentClient2>();
            return obj->UseCallback(a, client.get());
        }
        case kAsyncCall: {
            const int a = in.getInt();
            auto client = in.getInterface<IDeploymentClient2>();
            unsigned rc = 0;
            const HRESULT hr = obj->AsyncCall(a, client.get(), &rc);
            out.putUInt(rc);
            return hr;
        }
        case kMandatorySetup: return obj->MandatorySetup();
        case kConfigure: {
            Bstr configuration = in.getBstr();
            Bstr fsParams = in.getBstr();
            unsigned status = 0;
            const HRESULT hr = obj->Configure(configuration.get(), fsParams.get(), &status);
            out.putUInt(status);
            return hr;
        }
        case kTransactionStart:
        case kTransactionCommit:
        case kTransactionRollback:
        case kZepCommit:
        case kZepRollback:
        case kZepSetAside: {
            const std::int64_t id = in.getInt64();
            auto client = in.getInterface<IDeploymentClient2>();
            unsigned rc = 0;
            // Only a starting value: each branch below, the default included, replaces it.
            HRESULT hr = E_UNEXPECTED;
            switch (method) {
                case kTransactionStart: hr = obj->TransactionStartAsync(id, client.get(), &rc); break;
                case kTransactionCommit: hr = obj->TransactionCommitAsync(id, client.get(), &rc); break;
                case kTransactionRollback: hr = obj->TransactionRollbackAsync(id, client.get(), &rc); break;
                case kZepCommit: hr = obj->ZEPCommit(id, client.get(), &rc); break;
                case kZepSetAside: hr = obj->ZEPSetAside(id, client.get(), &rc); break;
                // Stands for kZepRollback, the one outer label without a case of its own here. A
                // label added to the outer list but not to this switch would therefore run a
                // rollback.
                default: hr = obj->ZEPRollback(id, client.get(), &rc); break;
            }
            out.putUInt(rc);
            return hr;
        }
        case kInstallPackage: {
            // Separate statements fix the reading order, and the locals keep the texts and arrays
            // alive until InstallPackage has returned.
            Bstr path = in.getBstr();
            Bstr signature = in.getBstr();
            SafeArray hosts = in.getSafeArray();
            SafeArray variables = in.getSafeArray();
            SafeArray extra = in.getSafeArray();
            auto client = in.getInterface<IDeploymentClient2>();
            unsigned status = 0;
            const HRESULT hr = obj->InstallPackage(path.get(), signature.get(), hosts.get(), variables.get(),
                                                   extra.get(), client.get(), &status);
            out.putUInt(status);
            return hr;
        }
        case kUninstallPackage: {
            Bstr id = in.getBstr();
            SafeArray hosts = in.getSafeArray();
            SafeArray extra = in.getSafeArray();
            auto client = in.getInterface<IDeploymentClient2>();
            unsigned status = 0;
            const HRESULT hr = obj->UninstallPackage(id.get(), hosts.get(), extra.get(), client.get(), &status);
            out.putUInt(status);
            return hr;
        }
        case kZepCreate:
        case kZepExecute: {
            const std::int64_t id = in.getInt64();
            // Turns the UTF-8 written by bundleCall back into the BSTR the interface takes, so the
            // object does not notice the different encoding.
            Bstr text = in.getBstrFromUtf8();
            auto client = in.getInterface<IDeploymentClient2>();
            unsigned status = 0;
            const HRESULT hr = method == kZepCreate ? obj->ZEPCreate(id, text.get(), client.get(), &status)
                                                    : obj->ZEPExecute(id, text.get(), client.get(), &status);
            out.putUInt(status);
            return hr;
        }
        case kSetExpediteExit: return obj->SetExpediteExit();
        default: return RPC_E_INVALID_DATA;
    }
}

// Both interfaces are needed in both programs: session calls go one way, and the client passed
// along with them is called back the other way.
void registerAll() {
    registerInterface<IDeploymentClient2, ClientProxy>(&clientStub);
    registerInterface<IDeploymentSession2, SessionProxy>(&sessionStub);
}

}  // namespace deployment_iface_marshal
}  // namespace

// call_once makes simultaneous first callers wait until registration is complete, so none returns
// with only one interface registered. If registerAll throws, the flag stays unset and the next
// call tries again.
void registerDeploymentInterfaces() {
    static std::once_flag once;
    std::call_once(once, [] { deployment_iface_marshal::registerAll(); });
}

}  // namespace bw::bm::deployment2
