// The COM plumbing the WebView2 host stands on (Windows sources only): an
// owning interface pointer, IUnknown for objects of our own, a handler
// object that calls a function, and the runtime's strings.
//
// Threading: as the interfaces they hold (see abi_win.h): the UI thread,
// but for reference counts, which the runtime may change from any thread.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webview/webview2/abi_win.h"
#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform::webview2 {

// An owning interface pointer.
template <class T>
class Com {
public:
    Com() = default;
    explicit Com(T* adopted) : p_(adopted) {}
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset(T* adopted = nullptr) {
        if (p_) p_->Release();
        p_ = adopted;
    }
    // The address an out-parameter fills; releases what was held.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// IUnknown for an object that implements one interface. Reference counts
// are atomic: the runtime may release from another thread.
template <class Interface>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iidOf<Interface>())) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// A completion or event handler whose Invoke calls a function.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            return E_FAIL; // nothing may unwind into the runtime
        }
    }

private:
    std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class... Args>
Com<Interface> makeHandler(std::function<HRESULT(Args...)> fn) {
    return Com<Interface>(new Handler<Interface, Args...>(std::move(fn)));
}

// A string the runtime returns (CoTaskMemAlloc'd) as UTF-8; frees it.
inline std::string takeString(LPWSTR value) {
    if (value == nullptr) return {};
    std::string out = fromWide(value);
    CoTaskMemFree(value);
    return out;
}

// A copy the runtime may keep and free (CoTaskMemAlloc'd); null when out
// of memory.
inline LPWSTR allocString(const std::wstring& value) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(value.c_str(), value.c_str() + value.size() + 1, out);
    return out;
}

// A failed COM call's error, as win32Error words it.
inline Error hresultError(std::string_view what, HRESULT hr) {
    return win32Error(what, static_cast<unsigned long>(hr));
}

} // namespace morvia::platform::webview2
