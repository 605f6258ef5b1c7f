/*
 * Defines the contract between the deployment client and the service as two abstract COM-style
 * interfaces with fixed identifiers. A caller invokes the session and, for longer work, passes its
 * own client object, through which progress and completion can come back. The order of the methods
 * matters beyond this header, because the marshalling code numbers them in the same order.
 * Registration must precede the first call that crosses between the programs.
 */
#pragma once
// The deployment service's object interface: the class, the session interface the service
// implements and the call-back interface the client implements. Proxies and stubs are
// hand-written (Interfaces.cpp); both programs call registerDeploymentInterfaces() once before
// the first call.
#include <cstdint>

#include "platform/Bstr.h"
#include "platform/SafeArray.h"
#include "platform/com/Guid.h"
#include "platform/com/Unknown.h"

namespace bw::bm::deployment2 {

using bw::platform::BSTR;
using bw::platform::HRESULT;
using bw::platform::SAFEARRAY;
using bw::platform::com::CLSID;
using bw::platform::com::IID;

inline constexpr bw::platform::com::GUID LIBID_BWDeployment2{
    0x2B8A353E, 0xB66A, 0x4826, {0xAB, 0x40, 0x94, 0x38, 0x58, 0x48, 0x62, 0xD2}};
inline constexpr CLSID CLSID_BWDeploymentService2{
    0xAB17F411, 0xE431, 0x4322, {0xA3, 0x71, 0xD1, 0x15, 0xF3, 0xB6, 0x60, 0xCF}};
// An interface is known by this value, not by its C++ name, so both programs must be built with
// the same one.
inline constexpr IID IID_IDeploymentSession2{
    0x84356870, 0xB34C, 0x45BE, {0xA4, 0x57, 0xD0, 0x33, 0x05, 0x7C, 0x47, 0x09}};
inline constexpr IID IID_IDeploymentClient2{
    0xFCDE13B3, 0xC1A6, 0x4B9C, {0xA8, 0xC5, 0x0C, 0x26, 0x27, 0x2C, 0xF4, 0xA6}};

class IDeploymentClient2 : public bw::platform::com::IUnknown {
public:
    // Static, so template code can get the identifier from the type alone, without an object.
    static constexpr const IID& iid() { return IID_IDeploymentClient2; }
    virtual HRESULT Callback(int rval) = 0;
    virtual HRESULT CBProgressReport(int percent) = 0;
    virtual HRESULT ReportProgress(unsigned progress, BSTR text) = 0;
    virtual HRESULT Complete(unsigned status, BSTR text) = 0;

protected:
    // Protected and not virtual: deleting through an interface pointer does not compile, which
    // leaves the lifetime to the reference count of IUnknown.
    ~IDeploymentClient2() = default;
};

class IDeploymentSession2 : public bw::platform::com::IUnknown {
public:
    static constexpr const IID& iid() { return IID_IDeploymentSession2; }
    virtual HRESULT SomeMethod(int a, int* b) = 0;
    virtual HRESULT UseCallback(int a, IDeploymentClient2* client) = 0;
    virtual HRESULT ImmediateCall(int a, int* b) = 0;
    // The HRESULT and `retcode` are separate results, so a caller has to look at both. Through the
    // proxy, a null `retcode` gives E_POINTER.
    virtual HRESULT AsyncCall(int a, IDeploymentClient2* client, unsigned* retcode) = 0;
    virtual HRESULT MandatorySetup() = 0;
    virtual HRESULT Configure(BSTR aConfiguration, BSTR aFSParams, unsigned* aStatus) = 0;
    // The id is signed here but unsigned in IService. Both have 64 bits, so an id of 2^63 or more
    // would appear negative yet convert back to the same value.
    virtual HRESULT TransactionStartAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient,
                                          unsigned* retcode) = 0;
    virtual HRESULT TransactionCommitAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient,
                                           unsigned* retcode) = 0;
    virtual HRESULT TransactionRollbackAsync(std::int64_t aTransactionId, IDeploymentClient2* aClient,
                                             unsigned* retcode) = 0;
    virtual HRESULT InstallPackage(BSTR aPackagePath, BSTR aSignatureText, SAFEARRAY* aHostAppInstances,
                                   SAFEARRAY* aVariables, SAFEARRAY* aExtra, IDeploymentClient2* aClient,
                                   unsigned* aStatus) = 0;
    virtual HRESULT UninstallPackage(BSTR aProductInstanceId, SAFEARRAY* aHostAppInstances, SAFEARRAY* aExtra,
                                     IDeploymentClient2* aClient, unsigned* aStatus) = 0;
    // Through the proxy the text travels as UTF-8, so ill-formed UTF-16 fails on the caller's side
    // and never reaches the implementation. The same holds for ZEPExecute.
    virtual HRESULT ZEPCreate(std::int64_t aTransactionId, BSTR aCreateArgs, IDeploymentClient2* aClient,
                              unsigned* aStatus) = 0;
    virtual HRESULT ZEPExecute(std::int64_t aTransactionId, BSTR aExecuteArgs, IDeploymentClient2* aClient,
                               unsigned* aStatus) = 0;
    virtual HRESULT ZEPCommit(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) = 0;
    virtual HRESULT ZEPRollback(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) = 0;
    virtual HRESULT SetExpediteExit() = 0;
    // Sets the caller's journal of the transaction aside unrun (its client made a newer change since).
    virtual HRESULT ZEPSetAside(std::int64_t aTransactionId, IDeploymentClient2* aClient, unsigned* retcode) = 0;

protected:
    ~IDeploymentSession2() = default;
};

// Registers the proxies and stubs of both interfaces (idempotent).
void registerDeploymentInterfaces();

}  // namespace bw::bm::deployment2
