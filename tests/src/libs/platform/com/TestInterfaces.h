#pragma once
// Two interfaces with hand-written proxies and stubs, used by the RPC tests (both ends live in
// the same test program: the client side and the server started as a child).
#include <cstdint>

#include "platform/com/Marshal.h"

namespace bw::platform::com::testing {

inline constexpr CLSID CLSID_TestServer{0x6a1d2c33, 0x1b2e, 0x4c5f, {0x8a, 0x90, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}};
inline constexpr IID IID_ITestCallback{0x0c7f1e21, 0x5d44, 0x4f0a, {0xb1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01}};
inline constexpr IID IID_ITestSession{0x0c7f1e21, 0x5d44, 0x4f0a, {0xb1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x02}};

class ITestCallback : public IUnknown {
public:
    static constexpr const IID& iid() { return IID_ITestCallback; }
    virtual HRESULT Notify(int value, int* answer) = 0;
};

class ITestSession : public IUnknown {
public:
    static constexpr const IID& iid() { return IID_ITestSession; }
    virtual HRESULT AddOne(int a, int* b) = 0;
    virtual HRESULT Echo(std::int64_t v, unsigned u, BSTR text, SAFEARRAY* list, std::int64_t* vOut, unsigned* uOut,
                         BSTR* textOut, SAFEARRAY** listOut) = 0;
    // Calls back `cb` `count` times from a thread of the server's own and returns at once.
    virtual HRESULT StartCallbacks(ITestCallback* cb, int count) = 0;
    // Blocks until the call-backs of StartCallbacks are done; the sum of their answers.
    virtual HRESULT WaitCallbacks(int* sum) = 0;
    // Calls `cb` inside this call (the client's thread is blocked in it meanwhile).
    virtual HRESULT CallBackNow(ITestCallback* cb, int value, int* answer) = 0;
    virtual HRESULT WhoCalls(unsigned* uid, unsigned* pid) = 0;
    virtual HRESULT ServerPid(unsigned* pid) = 0;
    // Never returns on its own (the test ends the server).
    virtual HRESULT Block() = 0;
    // A second object of the same class.
    virtual HRESULT NewSession(ITestSession** out) = 0;
    // Returns `cb` itself (an object of the caller's goes back as the caller's own object).
    virtual HRESULT Reflect(ITestCallback* cb, ITestCallback** out) = 0;
};

// Registers both proxies and stubs in this process.
void registerTestInterfaces();

}  // namespace bw::platform::com::testing
