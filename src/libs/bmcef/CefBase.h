#pragma once
// The embedded browser layer: Debian's Chromium driven over its DevTools pipe, behind classes
// shaped like the embedding framework that the user-interface program and its helper are written
// against. No framework library exists here; every class below is the layer's own.
//
// This header: reference counting, strings and threads.
//   class MyClient : public CefClient, public CefLifeSpanHandler { ... IMPLEMENT_REFCOUNTING(MyClient); };
//   CefRefPtr<MyClient> client = new MyClient();   // one count per CefRefPtr; freed at the last
//   CefPostTask(TID_IO, base::BindOnce(...))        // see CefTask below
//
// Threads: TID_UI is the thread that called CefInitialize (its WinRunLoop drives everything);
// TID_IO is a thread of the layer with its own run loop, on which resource requests are answered.
// Tasks posted to TID_UI run inside CefDoMessageLoopWork; tasks for TID_IO run in its loop.
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

namespace bw::bmcef {

// Every reference-counted interface derives from this; the concrete class adds
// IMPLEMENT_REFCOUNTING, whose one set of overrides serves all its bases.
class CefBaseRefCounted {
public:
    virtual void AddRef() const = 0;
    virtual bool Release() const = 0;  // true when this was the last reference (object deleted)
    virtual bool HasOneRef() const = 0;
    virtual bool HasAtLeastOneRef() const = 0;

protected:
    virtual ~CefBaseRefCounted() = default;
};

#define IMPLEMENT_REFCOUNTING(ClassName)                                                           \
public:                                                                                            \
    void AddRef() const override { bmRefs_.fetch_add(1, std::memory_order_relaxed); }              \
    bool Release() const override {                                                                \
        if (bmRefs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {                                \
            delete this;                                                                           \
            return true;                                                                           \
        }                                                                                          \
        return false;                                                                              \
    }                                                                                              \
    bool HasOneRef() const override { return bmRefs_.load(std::memory_order_acquire) == 1; }       \
    bool HasAtLeastOneRef() const override { return bmRefs_.load(std::memory_order_acquire) > 0; } \
                                                                                                   \
private:                                                                                           \
    mutable std::atomic<int> bmRefs_ { 0 }

// An owning pointer to a reference-counted object.
template <class T>
class CefRefPtr {
public:
    CefRefPtr() noexcept = default;
    CefRefPtr(std::nullptr_t) noexcept {}
    CefRefPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    CefRefPtr(const CefRefPtr& o) noexcept : CefRefPtr(o.p_) {}
    template <class U>
    CefRefPtr(const CefRefPtr<U>& o) noexcept : CefRefPtr(o.get()) {}
    CefRefPtr(CefRefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    CefRefPtr& operator=(CefRefPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~CefRefPtr() {
        if (p_) p_->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const CefRefPtr& o) const noexcept { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// Text, UTF-8 inside. ToString16 gives UTF-16 code units where a caller needs them.
class CefString {
public:
    CefString() = default;
    CefString(const char* s) : s_(s ? s : "") {}
    CefString(std::string s) : s_(std::move(s)) {}
    CefString(const std::u16string& s);
    const std::string& ToString() const noexcept { return s_; }
    std::u16string ToString16() const;
    bool empty() const noexcept { return s_.empty(); }
    const char* c_str() const noexcept { return s_.c_str(); }
    operator const std::string&() const noexcept { return s_; }
    bool operator==(const CefString& o) const = default;
    friend bool operator==(const CefString& a, const char* b) { return a.s_ == b; }
    friend std::ostream& operator<<(std::ostream& os, const CefString& s) { return os << s.s_; }

private:
    std::string s_;
};

// TID_RENDERER: the main thread of a helper's render process (see CefRender.h).
enum CefThreadId { TID_UI = 0, TID_IO = 1, TID_RENDERER = 2 };

class CefTask : public CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};

// A task made of a function, for callers that do not want a class of their own.
CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> fn);

// False when the thread does not run (before CefInitialize, after CefShutdown).
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
bool CefPostTask(CefThreadId thread, std::function<void()> fn);
bool CefCurrentlyOn(CefThreadId thread);

}  // namespace bw::bmcef
