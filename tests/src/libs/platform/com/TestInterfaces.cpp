/*
 * Carries calls on the two test interfaces from a caller to an object at the other end of a
 * connection. A proxy method checks its out pointers, writes the arguments into a Writer and hands
 * call a method number; the stub switches on that number, reads the arguments, calls the real
 * object and writes the results, which the proxy's lambda then reads. No description of the layout
 * travels along, so the number, the order and the width of the fields must be changed in proxy and
 * stub together. registerTestInterfaces joins each proxy to its stub and has to run before the
 * interfaces are marshalled.
 */
#include "TestInterfaces.h"

namespace bw::platform::com::testing {

namespace {

class CallbackProxy : public Proxy<ITestCallback> {
public:
    using Proxy::Proxy;
    // The null check comes before anything is sent, because the lambda writes through answer
    // without a check of its own.
    HRESULT Notify(int value, int* answer) override {
        if (!answer) return E_POINTER;
        Writer w = args();
        w.putInt(value);
        return call(0, w, [&](Reader& r) { *answer = r.getInt(); });
    }
};

// Method 0 is the only one; another number is turned away before the object is touched. The answer
// starts at 0 and is written even when Notify fails, so the reply has the same shape whatever the
// HRESULT.
HRESULT callbackStub(ITestCallback* obj, std::uint32_t method, Reader& in, Writer& out) {
    if (method != 0) return RPC_E_INVALID_DATA;
    const int v = in.getInt();
    int answer = 0;
    const HRESULT hr = obj->Notify(v, &answer);
    out.putInt(answer);
    return hr;
}

class SessionProxy : public Proxy<ITestSession> {
public:
    using Proxy::Proxy;
    HRESULT AddOne(int a, int* b) override {
        if (!b) return E_POINTER;
        Writer w = args();
        w.putInt(a);
        return call(0, w, [&](Reader& r) { *b = r.getInt(); });
    }
    HRESULT Echo(std::int64_t v, unsigned u, BSTR text, SAFEARRAY* list, std::int64_t* vOut, unsigned* uOut,
                 BSTR* textOut, SAFEARRAY** listOut) override {
        if (!vOut || !uOut || !textOut || !listOut) return E_POINTER;
        Writer w = args();
        w.putInt64(v);
        w.putUInt(u);
        w.putBstr(text);
        w.putSafeArray(list);
        // Reads in the order the stub's case 1 writes: 64-bit value, unsigned, string, array. The
        // string and the array are released from their wrappers, which makes the caller their
        // owner.
        return call(1, w, [&](Reader& r) {
            *vOut = r.getInt64();
            *uOut = r.getUInt();
            *textOut = r.getBstr().release();
            *listOut = r.getSafeArray().release();
        });
    }
    HRESULT StartCallbacks(ITestCallback* cb, int count) override {
        Writer w = args();
        w.putInterface(cb);
        w.putInt(count);
        // Without a lambda there is nothing to read back; the HRESULT is the whole result.
        return call(2, w);
    }
    HRESULT WaitCallbacks(int* sum) override {
        if (!sum) return E_POINTER;
        Writer w = args();
        return call(3, w, [&](Reader& r) { *sum = r.getInt(); });
    }
    HRESULT CallBackNow(ITestCallback* cb, int value, int* answer) override {
        if (!answer) return E_POINTER;
        Writer w = args();
        w.putInterface(cb);
        w.putInt(value);
        return call(4, w, [&](Reader& r) { *answer = r.getInt(); });
    }
    HRESULT WhoCalls(unsigned* uid, unsigned* pid) override {
        if (!uid || !pid) return E_POINTER;
        Writer w = args();
        // Both values are unsigned, so swapping the two reads here or the two writes in the stub
        // would go unnoticed by the compiler.
        return call(5, w, [&](Reader& r) {
            *uid = r.getUInt();
            *pid = r.getUInt();
        });
    }
    HRESULT ServerPid(unsigned* pid) override {
        if (!pid) return E_POINTER;
        Writer w = args();
        return call(6, w, [&](Reader& r) { *pid = r.getUInt(); });
    }
    HRESULT Block() override {
        Writer w = args();
        return call(7, w);
    }
    // The out pointer is cleared before the call, so the caller finds null there if the lambda
    // never runs.
    HRESULT NewSession(ITestSession** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Writer w = args();
        return call(8, w, [&](Reader& r) { *out = r.getInterface<ITestSession>().release(); });
    }
    HRESULT Reflect(ITestCallback* cb, ITestCallback** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Writer w = args();
        w.putInterface(cb);
        return call(9, w, [&](Reader& r) { *out = r.getInterface<ITestCallback>().release(); });
    }
};

// The case numbers 0 to 9 follow the order in which ITestSession declares its methods and match
// the numbers the SessionProxy methods pass to call.
HRESULT sessionStub(ITestSession* obj, std::uint32_t method, Reader& in, Writer& out) {
    switch (method) {
        case 0: {
            const int a = in.getInt();
            int b = 0;
            const HRESULT hr = obj->AddOne(a, &b);
            out.putInt(b);
            return hr;
        }
        case 1: {
            const std::int64_t v = in.getInt64();
            const unsigned u = in.getUInt();
            Bstr text = in.getBstr();
            SafeArray list = in.getSafeArray();
            std::int64_t vOut = 0;
            unsigned uOut = 0;
            BSTR textOut = nullptr;
            SAFEARRAY* listOut = nullptr;
            const HRESULT hr = obj->Echo(v, u, text.get(), list.get(), &vOut, &uOut, &textOut, &listOut);
            // From here the wrappers own what Echo allocated. They live to the end of the case,
            // past the writes below that still use the string and the array.
            Bstr ownedText = Bstr::attach(textOut);
            SafeArray ownedList(listOut);
            out.putInt64(vOut);
            out.putUInt(uOut);
            out.putBstr(ownedText);
            out.putSafeArray(ownedList.get());
            return hr;
        }
        case 2: {
            // The smart pointer holds the callback only until this case returns. An object that
            // calls it later needs a reference of its own, as Session::StartCallbacks takes one.
            auto cb = in.getInterface<ITestCallback>();
            const int count = in.getInt();
            return obj->StartCallbacks(cb.get(), count);
        }
        case 3: {
            int sum = 0;
            const HRESULT hr = obj->WaitCallbacks(&sum);
            out.putInt(sum);
            return hr;
        }
        case 4: {
            auto cb = in.getInterface<ITestCallback>();
            const int value = in.getInt();
            int answer = 0;
            const HRESULT hr = obj->CallBackNow(cb.get(), value, &answer);
            out.putInt(answer);
            return hr;
        }
        case 5: {
            unsigned uid = 0, pid = 0;
            const HRESULT hr = obj->WhoCalls(&uid, &pid);
            out.putUInt(uid);
            out.putUInt(pid);
            return hr;
        }
        case 6: {
            unsigned pid = 0;
            const HRESULT hr = obj->ServerPid(&pid);
            out.putUInt(pid);
            return hr;
        }
        case 7: return obj->Block();
        case 8: {
            ITestSession* s = nullptr;
            const HRESULT hr = obj->NewSession(&s);
            // NewSession hands out a reference, and attach takes it over without adding another.
            // After a failure s is still null, and the null is written as the result.
            auto owned = ComPtr<ITestSession>::attach(s);
            out.putInterface(owned.get());
            return hr;
        }
        case 9: {
            auto cb = in.getInterface<ITestCallback>();
            ITestCallback* back = nullptr;
            const HRESULT hr = obj->Reflect(cb.get(), &back);
            // Two references are in play when the object returns cb itself: the one cb holds and
            // the one Reflect added, which this wrapper gives up.
            auto owned = ComPtr<ITestCallback>::attach(back);
            out.putInterface(owned.get());
            return hr;
        }
        default: return RPC_E_INVALID_DATA;
    }
}

}  // namespace

void registerTestInterfaces() {
    registerInterface<ITestCallback, CallbackProxy>(&callbackStub);
    registerInterface<ITestSession, SessionProxy>(&sessionStub);
}

}  // namespace bw::platform::com::testing
