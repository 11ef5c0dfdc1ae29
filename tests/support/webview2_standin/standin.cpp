// A stand-in for the WebView2 runtime DLL (EmbeddedBrowserWebView.dll), for
// the Windows tests under Wine, which has no WebView2.
//
// The build puts it where a Fixed Version runtime keeps its DLL
// (<folder>\EBWebView\x64\EmbeddedBrowserWebView.dll), so the web view host's
// own loader finds and loads it from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER as it
// would a real runtime, and talks to it through the same COM interfaces
// (platform/webview/webview2/abi_win.h). Nothing renders: the stand-in keeps what the host
// asked for, writes each request as one line to a log file, and raises events
// when a test asks it to.
//
// Log (MORVIA_WEBVIEW2_STANDIN_LOG, read at each record; unset: no log): one
// UTF-8 line per record, appended by open-write-close so another process sees
// it at once. Inside a record, backslash, newline and carriage return are
// written as \\, \n and \r.
//
// Its version resource says 120.0.2210.91 (standin.rc), as a Fixed Version
// runtime's DLL says its version.
//
// Failures on request (MORVIA_WEBVIEW2_STANDIN_FAIL, read at each request):
// "environment" or "controller" completes that creation with E_FAIL;
// "resource-filter" fails AddWebResourceRequestedFilter.
//
// Control: the web view's window (class "MorviaStandinWebView", a child of the
// host's window) takes WM_COPYDATA with dwData 0x4D56 and one UTF-8 command in
// lpData; see Controller::runCommand. It works from other processes too.
//
// Threading: everything is created and used on the thread that created the
// environment (the host's STA UI thread). Calls from other threads fail with
// RPC_E_WRONG_THREAD, as they do with the real runtime. Completions and
// navigation events never run inside the call that asked for them: they are
// queued to a message-only window on that thread and run from its message
// loop. Commands run inside the WM_COPYDATA that carries them, so when
// SendMessage returns the handlers have run.
//
// No C++ exception leaves the DLL: every entry point catches, and a failure
// inside a queued task or a window procedure is dropped.

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/webview/webview2/abi_win.h"

namespace morvia::webview2_standin {
namespace {

using namespace morvia::platform::webview2;

constexpr wchar_t kRuntimeWindowClass[] = L"MorviaStandinRuntime";
constexpr wchar_t kWebViewWindowClass[] = L"MorviaStandinWebView";
constexpr UINT kRunTaskMessage = WM_APP + 1;
constexpr ULONG_PTR kCommandTag = 0x4D56; // 'MV', in COPYDATASTRUCT::dwData
// What the real runtime answers once its controller is closed.
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

HINSTANCE dllModule = nullptr;

// ---------------------------------------------------------------------------
// Text

std::string toUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring environmentVariable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n); // n counts the terminating NUL when the buffer was short
    }
}

std::wstring hex(UINT_PTR value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), L"0123456789abcdef"[value % 16]);
        value /= 16;
    } while (value != 0);
    return L"0x" + digits;
}

// A copy the caller frees with CoTaskMemFree, as every LPWSTR* getter hands out.
HRESULT copyOut(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// The text of a JSON string literal, or false when `json` is anything else.
// Enough of JSON for the messages the tests send: the escapes, \uXXXX (UTF-16
// units, so a surrogate pair comes out whole), surrounding white space.
bool decodeJsonString(std::wstring_view json, std::wstring& text) {
    const auto space = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; };
    while (!json.empty() && space(json.front())) json.remove_prefix(1);
    while (!json.empty() && space(json.back())) json.remove_suffix(1);
    if (json.size() < 2 || json.front() != L'"' || json.back() != L'"') return false;
    json = json.substr(1, json.size() - 2);
    text.clear();
    for (size_t i = 0; i < json.size(); ++i) {
        const wchar_t c = json[i];
        if (c == L'"' || c < 0x20) return false;
        if (c != L'\\') {
            text += c;
            continue;
        }
        if (++i == json.size()) return false;
        switch (json[i]) {
        case L'"': text += L'"'; break;
        case L'\\': text += L'\\'; break;
        case L'/': text += L'/'; break;
        case L'b': text += L'\b'; break;
        case L'f': text += L'\f'; break;
        case L'n': text += L'\n'; break;
        case L'r': text += L'\r'; break;
        case L't': text += L'\t'; break;
        case L'u': {
            if (json.size() - i - 1 < 4) return false;
            unsigned unit = 0;
            for (size_t k = 1; k <= 4; ++k) {
                const wchar_t d = json[i + k];
                unit *= 16;
                if (d >= L'0' && d <= L'9') unit += d - L'0';
                else if (d >= L'a' && d <= L'f') unit += d - L'a' + 10;
                else if (d >= L'A' && d <= L'F') unit += d - L'A' + 10;
                else return false;
            }
            text += static_cast<wchar_t>(unit);
            i += 4;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The log

std::mutex logMutex;

// Appends one record. Never fails the caller: a log that cannot be written
// only loses lines.
void record(std::wstring_view line) noexcept {
    try {
        const std::wstring path = environmentVariable(L"MORVIA_WEBVIEW2_STANDIN_LOG");
        if (path.empty()) return;
        std::string text;
        for (const char c : toUtf8(line)) {
            if (c == '\\') text += "\\\\";
            else if (c == '\n') text += "\\n";
            else if (c == '\r') text += "\\r";
            else text += c;
        }
        text += '\n';
        std::lock_guard lock(logMutex);
        // FILE_APPEND_DATA alone: every write lands at the end, also when a
        // test process writes or truncates the file in between.
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
    } catch (...) {
    }
}

bool failureRequested(std::wstring_view what) {
    return environmentVariable(L"MORVIA_WEBVIEW2_STANDIN_FAIL") == what;
}

// Runs `body` and turns an escaping exception into an HRESULT, for every
// method that allocates.
template <class Body>
HRESULT guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// ---------------------------------------------------------------------------
// COM plumbing

// An owning interface pointer. Ref(p) adds a reference; adopt(p) takes over
// the one `new` starts with.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) : p_(p) {
        if (p_ != nullptr) p_->AddRef();
    }
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    Ref(const Ref& other) : Ref(other.p_) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands a new reference to an out parameter.
    HRESULT copyTo(T** out) const {
        if (out == nullptr) return E_POINTER;
        *out = p_;
        if (p_ != nullptr) p_->AddRef();
        return S_OK;
    }

private:
    T* p_ = nullptr;
};

// IUnknown for an object implementing one interface: it answers IUnknown and
// that interface's IID. Starts with one reference (take it with Ref::adopt).
template <class Interface>
class ComObject : public Interface {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iidOf<Interface>())) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// The handler interfaces the header only forward-declares are still COM
// objects (IUnknown first in their vtable), so they are kept as IUnknown*;
// these casts are the ABI's, not a C++ conversion.
template <class Handler>
IUnknown* asUnknown(Handler* handler) {
    return reinterpret_cast<IUnknown*>(handler);
}
template <class Handler>
Handler* asHandler(IUnknown* unknown) {
    return reinterpret_cast<Handler*>(unknown);
}

// DocumentTitleChanged's handler: Invoke(sender, args), args always null.
struct DocumentTitleChangedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

enum class Event {
    NavigationStarting,
    ContentLoading,
    SourceChanged,
    HistoryChanged,
    NavigationCompleted,
    FrameNavigationStarting,
    FrameNavigationCompleted,
    ScriptDialogOpening,
    PermissionRequested,
    ProcessFailed,
    WebMessageReceived,
    NewWindowRequested,
    DocumentTitleChanged,
    ContainsFullScreenElementChanged,
    WebResourceRequested,
    WindowCloseRequested,
    ZoomFactorChanged,
    MoveFocusRequested,
    GotFocus,
    LostFocus,
    AcceleratorKeyPressed,
    NewBrowserVersionAvailable,
};

std::atomic<INT64> lastToken{0};

// Registered event handlers, each holding a reference until removed or
// cleared. Tokens are unique across all events of all objects.
class Handlers {
public:
    HRESULT add(Event event, IUnknown* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        const INT64 value = ++lastToken;
        entries_.push_back({event, value, Ref<IUnknown>(handler)});
        token->value = value;
        return S_OK;
    }
    // An unknown token is not an error, as with the real runtime.
    void remove(Event event, EventRegistrationToken token) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->event == event && it->token == token.value) {
                // Erased before the release: the handler's destructor may
                // call back into us.
                Ref<IUnknown> handler = std::move(it->handler);
                entries_.erase(it);
                return;
            }
        }
    }
    // The handlers to call now, in registration order. A copy, so a handler
    // may add or remove handlers while the event is raised.
    std::vector<Ref<IUnknown>> of(Event event) const {
        std::vector<Ref<IUnknown>> result;
        for (const auto& entry : entries_)
            if (entry.event == event) result.push_back(entry.handler);
        return result;
    }
    void clear() {
        std::vector<Entry> released;
        released.swap(entries_);
    }

private:
    struct Entry {
        Event event;
        INT64 token;
        Ref<IUnknown> handler;
    };
    std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// The queue of completions and events, run by a message-only window on the
// environment's thread.
//
// The dispatcher keeps itself alive while tasks are queued, so a queued
// completion still runs when its caller released everything meanwhile. It is
// destroyed (and its window with it) by the last owner once the queue is
// empty, possibly from inside its own window procedure.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    // On the calling thread; null (GetLastError says why) without a window.
    static std::shared_ptr<Dispatcher> create() {
        auto dispatcher = std::make_shared<Dispatcher>();
        dispatcher->window_ = CreateWindowExW(0, kRuntimeWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                              dllModule, nullptr);
        if (dispatcher->window_ == nullptr) {
            const DWORD error = GetLastError();
            dispatcher.reset();
            SetLastError(error);
            return nullptr;
        }
        SetWindowLongPtrW(dispatcher->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(dispatcher.get()));
        return dispatcher;
    }

    Dispatcher() = default;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher() {
        // From another thread DestroyWindow fails; the window then stays, but
        // no longer points here.
        if (window_ == nullptr) return;
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }

    bool onThread() const { return GetCurrentThreadId() == thread_; }

    // Queues `task` to run on the dispatcher's thread from its message loop.
    HRESULT post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            if (!selfWhileQueued_) selfWhileQueued_ = shared_from_this();
        }
        if (PostMessageW(window_, kRunTaskMessage, 0, 0)) return S_OK;
        const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
        std::shared_ptr<Dispatcher> self;
        {
            std::lock_guard lock(mutex_);
            tasks_.pop_back();
            if (tasks_.empty()) self = std::move(selfWhileQueued_);
        }
        return FAILED(error) ? error : E_FAIL;
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != kRunTaskMessage) return DefWindowProcW(window, message, wParam, lParam);
        auto* dispatcher = reinterpret_cast<Dispatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (dispatcher != nullptr) runOne(*dispatcher);
        return 0;
    }

private:
    // The dispatcher may be gone once the task and `self` are released, so
    // nothing here touches it after that.
    static void runOne(Dispatcher& dispatcher) {
        std::function<void()> task;
        std::shared_ptr<Dispatcher> self;
        {
            std::lock_guard lock(dispatcher.mutex_);
            if (dispatcher.tasks_.empty()) return;
            task = std::move(dispatcher.tasks_.front());
            dispatcher.tasks_.pop_front();
            if (dispatcher.tasks_.empty()) self = std::move(dispatcher.selfWhileQueued_);
        }
        try {
            task();
        } catch (...) {
        }
    }

    HWND window_ = nullptr;
    DWORD thread_ = GetCurrentThreadId();
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::shared_ptr<Dispatcher> selfWhileQueued_;
};

// ---------------------------------------------------------------------------
// Event arguments. Each lives for one raise; handlers may keep a reference.

class NavigationStartingArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, UINT64 id, bool userInitiated)
        : uri_(std::move(uri)), id_(id), userInitiated_(userInitiated ? TRUE : FALSE) {}
    bool cancelled() const { return cancel_ != FALSE; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return put(value, userInitiated_); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return put(value, FALSE); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers != nullptr) *headers = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return put(cancel, cancel_); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return put(id, id_); }

private:
    template <class T>
    static HRESULT put(T* out, T value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }
    std::wstring uri_;
    UINT64 id_;
    BOOL userInitiated_;
    BOOL cancel_ = FALSE;
};

class NavigationCompletedArgs final : public ComObject<ICoreWebView2NavigationCompletedEventArgs> {
public:
    explicit NavigationCompletedArgs(UINT64 id) : id_(id) {}

    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) override {
        if (isSuccess == nullptr) return E_POINTER;
        *isSuccess = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }

private:
    UINT64 id_;
};

class WebMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    WebMessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}

    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return copyOut(source_, source); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override { return copyOut(json_, json); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        return guarded([&] {
            std::wstring decoded;
            if (!decodeJsonString(json_, decoded)) return E_INVALIDARG;
            return copyOut(decoded, text);
        });
    }

private:
    std::wstring source_;
    std::wstring json_;
};

class AcceleratorKeyArgs final : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    AcceleratorKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT32 key, bool alt) : kind_(kind), key_(key) {
        status_.RepeatCount = 1;
        status_.IsMenuKeyDown = alt ? TRUE : FALSE;
        status_.IsKeyReleased = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP ||
                                kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
    }
    bool handled() const { return handled_ != FALSE; }

    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT32* key) override {
        if (key == nullptr) return E_POINTER;
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT32* lParam) override {
        if (lParam == nullptr) return E_POINTER;
        *lParam = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }

private:
    COREWEBVIEW2_KEY_EVENT_KIND kind_;
    UINT32 key_;
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status_{};
    BOOL handled_ = FALSE;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::wstring uri, bool userInitiated)
        : uri_(std::move(uri)), userInitiated_(userInitiated ? TRUE : FALSE) {}
    bool handled() const { return handled_ != FALSE; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* newWindow) override {
        newWindow_ = Ref<ICoreWebView2>(newWindow);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** newWindow) override { return newWindow_.copyTo(newWindow); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (handled == nullptr) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = userInitiated_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral != nullptr) *deferral = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) override {
        if (features != nullptr) *features = nullptr;
        return E_NOTIMPL;
    }

private:
    std::wstring uri_;
    BOOL userInitiated_;
    Ref<ICoreWebView2> newWindow_;
    BOOL handled_ = FALSE;
};

// A permission request of the page. The outcome is recorded once, as
// "permission <kind> <uri> state=<n>": when the last handler returns if none
// took the deferral, else when the deferral completes. A deferral released
// without Complete records "permission <kind> <uri> abandoned" (the page
// would wait forever). State and deferral belong to the UI thread: calls
// from another thread fail with RPC_E_WRONG_THREAD.
// A second Complete, a second deferral, a State put after the outcome.
const HRESULT kAlreadyDone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs> {
public:
    PermissionArgs(COREWEBVIEW2_PERMISSION_KIND kind, std::wstring uri) : kind_(kind), uri_(std::move(uri)) {}
    bool deferred() const { return deferred_; }
    // Records the outcome; later calls do nothing.
    void finish(bool completed) {
        if (finished_) return;
        finished_ = true;
        record(L"permission " + std::to_wstring(static_cast<int>(kind_)) + L" " + uri_ +
               (completed ? L" state=" + std::to_wstring(static_cast<int>(state_)) : std::wstring(L" abandoned")));
    }
    bool onThread() const { return GetCurrentThreadId() == thread_; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        if (state == nullptr) return E_POINTER;
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        if (state < COREWEBVIEW2_PERMISSION_STATE_DEFAULT || state > COREWEBVIEW2_PERMISSION_STATE_DENY)
            return E_INVALIDARG;
        if (finished_) return kAlreadyDone; // the runtime has read it already
        state_ = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override;

private:
    COREWEBVIEW2_PERMISSION_KIND kind_;
    std::wstring uri_;
    COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    DWORD thread_ = GetCurrentThreadId();
    bool deferred_ = false;
    bool finished_ = false;
};

// Holds its request until completed or released.
class PermissionDeferral final : public ComObject<ICoreWebView2Deferral> {
public:
    explicit PermissionDeferral(Ref<PermissionArgs> args) : args_(std::move(args)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!args_->onThread()) return RPC_E_WRONG_THREAD;
        if (completed_) return kAlreadyDone;
        completed_ = true;
        args_->finish(true);
        return S_OK;
    }

private:
    ~PermissionDeferral() override {
        if (!completed_) args_->finish(false);
    }

    Ref<PermissionArgs> args_;
    bool completed_ = false;
};

// One deferral per request, as the runtime hands out.
HRESULT STDMETHODCALLTYPE PermissionArgs::GetDeferral(ICoreWebView2Deferral** deferral) {
    if (deferral == nullptr) return E_POINTER;
    *deferral = nullptr;
    if (!onThread()) return RPC_E_WRONG_THREAD;
    if (deferred_ || finished_) return kAlreadyDone;
    return guarded([&] {
        *deferral = new PermissionDeferral(Ref<PermissionArgs>(this));
        deferred_ = true;
        return S_OK;
    });
}

// A response the environment made (CreateWebResourceResponse). Only the
// status line is kept (the headers text is in the log); the stand-in sends
// nothing, so the content stays null.
class WebResourceResponse final : public ComObject<ICoreWebView2WebResourceResponse> {
public:
    WebResourceResponse(int status, std::wstring reason) : status_(status), reason_(std::move(reason)) {}

    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
        if (headers != nullptr) *headers = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return copyOut(reason_, reason); }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        if (reason == nullptr) return E_INVALIDARG;
        return guarded([&] {
            reason_ = reason;
            return S_OK;
        });
    }

private:
    int status_;
    std::wstring reason_;
};

// A GET without a body, as an image or a fetch() would ask.
class WebResourceRequest final : public ComObject<ICoreWebView2WebResourceRequest> {
public:
    explicit WebResourceRequest(std::wstring uri) : uri_(std::move(uri)) {}

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyOut(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        return guarded([&] {
            uri_ = uri;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return copyOut(method_, method); }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        if (method == nullptr) return E_INVALIDARG;
        return guarded([&] {
            method_ = method;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers != nullptr) *headers = nullptr;
        return E_NOTIMPL;
    }

private:
    std::wstring uri_;
    std::wstring method_ = L"GET";
};

class WebResourceRequestedArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    WebResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : request_(Ref<WebResourceRequest>::adopt(new WebResourceRequest(std::move(uri)))), context_(context) {}
    const Ref<ICoreWebView2WebResourceResponse>& response() const { return response_; }

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.get();
        request_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        return response_.copyTo(response);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = Ref<ICoreWebView2WebResourceResponse>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (deferral != nullptr) *deferral = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = context_;
        return S_OK;
    }

private:
    Ref<WebResourceRequest> request_;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
    Ref<ICoreWebView2WebResourceResponse> response_;
};

// Whether `uri` matches a filter pattern, in which `*` stands for any run of
// characters (also none) and every other character for itself.
bool wildcardMatch(std::wstring_view pattern, std::wstring_view text) {
    size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

// ---------------------------------------------------------------------------
// One web view: the state its controller, web view and settings objects
// share. UI thread only.

class Controller;

constexpr std::array<const wchar_t*, 9> kSettingNames{
    L"IsScriptEnabled",         L"IsWebMessageEnabled",    L"AreDefaultScriptDialogsEnabled",
    L"IsStatusBarEnabled",      L"AreDevToolsEnabled",     L"AreDefaultContextMenusEnabled",
    L"AreHostObjectsAllowed",   L"IsZoomControlEnabled",   L"IsBuiltInErrorPageEnabled",
};

struct Session {
    explicit Session(std::shared_ptr<Dispatcher> d, HWND parentWindow)
        : dispatcher(std::move(d)), parent(parentWindow) {
        settings.fill(TRUE);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { destroyWindow(); }

    // S_OK when a call may go ahead: on the right thread, not closed.
    HRESULT check() const {
        if (!dispatcher->onThread()) return RPC_E_WRONG_THREAD;
        return closed ? kClosed : S_OK;
    }

    // Ends the web view: no window, no handlers, no more events; queued
    // navigation events see `closed` and drop themselves.
    void close() {
        closed = true;
        destroyWindow();
        handlers.clear();
    }

    void destroyWindow() {
        if (window == nullptr) return;
        HWND w = std::exchange(window, nullptr);
        SetWindowLongPtrW(w, GWLP_USERDATA, 0);
        DestroyWindow(w);
    }

    std::shared_ptr<Dispatcher> dispatcher;
    HWND parent;
    HWND window = nullptr;    // the child window; null once destroyed
    Controller* controller = nullptr; // not owning: set and cleared by the controller
    bool closed = false;
    RECT bounds{};
    BOOL visible = TRUE;
    Handlers handlers;
    std::wstring source = L"about:blank";
    std::wstring title;
    UINT64 lastNavigationId = 0;
    unsigned lastScriptId = 0;
    std::array<BOOL, kSettingNames.size()> settings{};
    // AddWebResourceRequestedFilter's (uri pattern, context), in order.
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> resourceFilters;
};

class Settings final : public ComObject<ICoreWebView2Settings> {
public:
    explicit Settings(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) override { return get(0, value); }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override { return put(0, value); }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) override { return get(1, value); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return put(1, value); }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) override { return get(2, value); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override { return put(2, value); }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) override { return get(3, value); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return put(3, value); }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) override { return get(4, value); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return put(4, value); }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) override { return get(5, value); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override { return put(5, value); }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) override { return get(6, value); }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override { return put(6, value); }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) override { return get(7, value); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override { return put(7, value); }
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) override { return get(8, value); }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override { return put(8, value); }

private:
    HRESULT get(size_t index, BOOL* value) const {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (value == nullptr) return E_POINTER;
        *value = session_->settings[index];
        return S_OK;
    }
    HRESULT put(size_t index, BOOL value) {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        const BOOL normalised = value ? TRUE : FALSE;
        session_->settings[index] = normalised;
        return guarded([&] {
            record(std::wstring(L"setting ") + kSettingNames[index] + (normalised ? L" 1" : L" 0"));
            return S_OK;
        });
    }

    std::shared_ptr<Session> session_;
};

// Every add_/remove_ pair is kept the same way; only a few are ever raised.
#define STANDIN_EVENT(Name, Handler)                                                                                   \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {                 \
        return addHandler(Event::Name, asUnknown(handler), token);                                                     \
    }                                                                                                                  \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                                 \
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;                                                     \
        session_->handlers.remove(Event::Name, token);                                                                 \
        return S_OK;                                                                                                   \
    }

#define STANDIN_NOT_IMPLEMENTED(Declaration)                                                                           \
    HRESULT STDMETHODCALLTYPE Declaration override { return E_NOTIMPL; }

class WebView final : public ComObject<ICoreWebView2> {
public:
    explicit WebView(std::shared_ptr<Session> session)
        : session_(session), settings_(Ref<Settings>::adopt(new Settings(session))) {}

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (settings != nullptr) *settings = nullptr;
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (settings == nullptr) return E_POINTER;
        *settings = settings_.get();
        settings_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (uri != nullptr) *uri = nullptr;
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        return copyOut(session_->source, uri);
    }
    // NavigationStarting, then (unless a handler cancelled) the new Source
    // and NavigationCompleted, each from its own queued task.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (uri == nullptr || *uri == L'\0') return E_INVALIDARG;
        return guarded([&] {
            std::wstring target(uri);
            record(L"navigate " + target);
            const UINT64 id = ++session_->lastNavigationId;
            return session_->dispatcher->post(
                [self = Ref<WebView>(this), target, id] { self->startNavigation(target, id); });
        });
    }
    STANDIN_NOT_IMPLEMENTED(NavigateToString(LPCWSTR))
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    STANDIN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    STANDIN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    STANDIN_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
    STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
    STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (script == nullptr) return E_INVALIDARG;
        return guarded([&] {
            record(std::wstring(L"init-script ") + script);
            std::wstring id = L"script-" + std::to_wstring(++session_->lastScriptId);
            if (handler == nullptr) return S_OK;
            return session_->dispatcher->post(
                [callback = Ref(handler), id] { callback->Invoke(S_OK, id.c_str()); });
        });
    }
    STANDIN_NOT_IMPLEMENTED(RemoveScriptToExecuteOnDocumentCreated(LPCWSTR))
    // No page runs here, so every script's result is JSON null.
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (script == nullptr) return E_INVALIDARG;
        return guarded([&] {
            record(std::wstring(L"execute ") + script);
            if (handler == nullptr) return S_OK;
            return session_->dispatcher->post([callback = Ref(handler)] { callback->Invoke(S_OK, L"null"); });
        });
    }
    STANDIN_NOT_IMPLEMENTED(CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*))
    HRESULT STDMETHODCALLTYPE Reload() override { return recordOnly(L"reload"); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override { return recordText(L"post-json ", json); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        return recordText(L"post-string ", text);
    }
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
    STANDIN_NOT_IMPLEMENTED(CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*))
    STANDIN_NOT_IMPLEMENTED(get_BrowserProcessId(UINT32*))
    STANDIN_NOT_IMPLEMENTED(get_CanGoBack(BOOL*))
    STANDIN_NOT_IMPLEMENTED(get_CanGoForward(BOOL*))
    STANDIN_NOT_IMPLEMENTED(GoBack())
    STANDIN_NOT_IMPLEMENTED(GoForward())
    STANDIN_NOT_IMPLEMENTED(GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**))
    STANDIN_NOT_IMPLEMENTED(Stop())
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
    STANDIN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
        if (title != nullptr) *title = nullptr;
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        return copyOut(session_->title, title);
    }
    STANDIN_NOT_IMPLEMENTED(AddHostObjectToScript(LPCWSTR, VARIANT*))
    STANDIN_NOT_IMPLEMENTED(RemoveHostObjectFromScript(LPCWSTR))
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return recordOnly(L"devtools"); }
    STANDIN_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
    STANDIN_NOT_IMPLEMENTED(get_ContainsFullScreenElement(BOOL*))
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (uri == nullptr) return E_INVALIDARG;
        if (failureRequested(L"resource-filter")) return E_FAIL;
        return guarded([&] {
            session_->resourceFilters.emplace_back(uri, context);
            record(L"resource-filter " + std::wstring(uri) + L" " + std::to_wstring(static_cast<int>(context)));
            return S_OK;
        });
    }
    // Removes a filter added with the same pattern and context.
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (uri == nullptr) return E_INVALIDARG;
        auto& filters = session_->resourceFilters;
        const auto it = std::find(filters.begin(), filters.end(), std::pair{std::wstring(uri), context});
        if (it == filters.end()) return E_INVALIDARG;
        filters.erase(it);
        return S_OK;
    }
    STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

    // Raised by the control commands, on the UI thread.

    // From the top-level document at `source`.
    void raiseWebMessage(const std::wstring& source, const std::wstring& json) {
        auto args = Ref<WebMessageArgs>::adopt(new WebMessageArgs(source, json));
        raise<ICoreWebView2WebMessageReceivedEventHandler>(Event::WebMessageReceived, args.get());
    }
    void navigateFromPage(const std::wstring& uri, bool userInitiated) {
        startNavigation(uri, ++session_->lastNavigationId, userInitiated);
    }
    // Whether a handler marked the request handled.
    bool raiseNewWindow(const std::wstring& uri, bool userInitiated) {
        auto args = Ref<NewWindowArgs>::adopt(new NewWindowArgs(uri, userInitiated));
        raise<ICoreWebView2NewWindowRequestedEventHandler>(Event::NewWindowRequested, args.get());
        return args->handled();
    }
    // A page's fetch() of `uri`: WebResourceRequested when a filter matches.
    // The record says what became of it: "blocked=<status>" when a handler
    // put a response, else "allowed".
    void raiseResourceRequest(const std::wstring& uri) {
        const auto context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
        const bool filtered = std::any_of(
            session_->resourceFilters.begin(), session_->resourceFilters.end(), [&](const auto& filter) {
                return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context) &&
                       wildcardMatch(filter.first, uri);
            });
        std::wstring outcome = L"allowed";
        if (filtered) {
            auto args = Ref<WebResourceRequestedArgs>::adopt(new WebResourceRequestedArgs(uri, context));
            raise<ICoreWebView2WebResourceRequestedEventHandler>(Event::WebResourceRequested, args.get());
            int status = 0;
            if (args->response() && SUCCEEDED(args->response()->get_StatusCode(&status)))
                outcome = L"blocked=" + std::to_wstring(status);
        }
        record(L"request " + uri + L" " + outcome);
    }
    // A permission request of the page (or a frame) at `uri`.
    void raisePermission(COREWEBVIEW2_PERMISSION_KIND kind, const std::wstring& uri) {
        auto args = Ref<PermissionArgs>::adopt(new PermissionArgs(kind, uri));
        raise<ICoreWebView2PermissionRequestedEventHandler>(Event::PermissionRequested, args.get());
        if (!args->deferred()) args->finish(true);
    }
    void raiseTitleChanged(const std::wstring& title) {
        session_->title = title;
        raise<DocumentTitleChangedHandler>(Event::DocumentTitleChanged, static_cast<IUnknown*>(nullptr));
    }

private:
    HRESULT addHandler(Event event, IUnknown* handler, EventRegistrationToken* token) {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        return guarded([&] { return session_->handlers.add(event, handler, token); });
    }
    HRESULT recordOnly(const wchar_t* line) {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        record(line);
        return S_OK;
    }
    HRESULT recordText(const wchar_t* prefix, LPCWSTR text) {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (text == nullptr) return E_INVALIDARG;
        return guarded([&] {
            record(prefix + std::wstring(text));
            return S_OK;
        });
    }

    // Calls each handler in turn; stops when one of them closes the web view.
    // What a handler returns is ignored, as the runtime does.
    template <class Handler, class Args>
    void raise(Event event, Args* args) {
        for (const auto& handler : session_->handlers.of(event)) {
            if (session_->closed) return;
            asHandler<Handler>(handler.get())->Invoke(this, args);
        }
    }

    void startNavigation(const std::wstring& uri, UINT64 id, bool userInitiated = false) {
        if (session_->closed) return;
        auto args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, id, userInitiated));
        raise<ICoreWebView2NavigationStartingEventHandler>(Event::NavigationStarting, args.get());
        if (session_->closed) return;
        if (args->cancelled()) {
            record(L"navigation-cancelled " + uri);
            return;
        }
        session_->source = uri;
        session_->dispatcher->post([self = Ref<WebView>(this), id] { self->completeNavigation(id); });
    }

    void completeNavigation(UINT64 id) {
        if (session_->closed) return;
        auto args = Ref<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(id));
        raise<ICoreWebView2NavigationCompletedEventHandler>(Event::NavigationCompleted, args.get());
    }

    std::shared_ptr<Session> session_;
    Ref<Settings> settings_;
};

// Its window stands where the real runtime's would: a child of the host's
// window, moved and shown as the host asks. Released without Close, it closes
// itself silently (no "close" record).
class Controller final : public ComObject<ICoreWebView2Controller> {
public:
    explicit Controller(std::shared_ptr<Session> session)
        : session_(session), webView_(Ref<WebView>::adopt(new WebView(session))) {
        session_->controller = this;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (isVisible == nullptr) return E_POINTER;
        *isVisible = session_->visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        session_->visible = isVisible ? TRUE : FALSE;
        record(session_->visible ? L"visible 1" : L"visible 0");
        if (session_->window != nullptr) ShowWindow(session_->window, session_->visible ? SW_SHOWNA : SW_HIDE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (bounds == nullptr) return E_POINTER;
        *bounds = session_->bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        return guarded([&] {
            session_->bounds = bounds;
            record(L"bounds " + std::to_wstring(bounds.left) + L" " + std::to_wstring(bounds.top) + L" " +
                   std::to_wstring(bounds.right) + L" " + std::to_wstring(bounds.bottom));
            if (session_->window != nullptr)
                MoveWindow(session_->window, bounds.left, bounds.top, bounds.right - bounds.left,
                           bounds.bottom - bounds.top, TRUE);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (zoomFactor == nullptr) return E_POINTER;
        *zoomFactor = zoom_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (!(zoomFactor > 0)) return E_INVALIDARG;
        record(L"zoom " + std::to_wstring(static_cast<int>(zoomFactor * 100 + 0.5)));
        return guarded([&] {
            changeZoom(zoomFactor);
            return S_OK;
        });
    }
    STANDIN_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
    STANDIN_NOT_IMPLEMENTED(SetBoundsAndZoomFactor(RECT, double))
    // Focus goes into the web view's window, as it would into the page.
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        record(L"focus");
        if (session_->window != nullptr) SetFocus(session_->window);
        return S_OK;
    }
    STANDIN_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    STANDIN_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (parentWindow == nullptr) return E_POINTER;
        *parentWindow = session_->parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        session_->parent = parentWindow;
        if (session_->window != nullptr) SetParent(session_->window, parentWindow);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        record(L"parent-moved");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        record(L"close");
        session_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) override {
        if (coreWebView2 != nullptr) *coreWebView2 = nullptr;
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        if (coreWebView2 == nullptr) return E_POINTER;
        *coreWebView2 = webView_.get();
        webView_->AddRef();
        return S_OK;
    }

    // Creates the child window; false (GetLastError says why) if it cannot.
    bool createWindow() {
        session_->window = CreateWindowExW(0, kWebViewWindowClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                                           session_->parent, nullptr, dllModule, nullptr);
        if (session_->window == nullptr) return false;
        SetWindowLongPtrW(session_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(session_.get()));
        return true;
    }

    // One control command, on the UI thread. True if it was understood.
    //   message <json>           WebMessageReceived with <json>, from the
    //                            current Source
    //   message-from <source> <json>
    //                            WebMessageReceived from the document at <source>
    //   key <vk> <kind> [ctrl] [shift] [alt]
    //                            AcceleratorKeyPressed; <vk> decimal or 0x hex,
    //                            <kind> 0-3 as COREWEBVIEW2_KEY_EVENT_KIND
    //   new-window <uri>         NewWindowRequested by the user (a click)
    //   script-window <uri>      NewWindowRequested by a script (window.open)
    //   page-navigate <uri>      a script of the page navigates: as Navigate,
    //                            without the host's "navigate" record;
    //                            IsUserInitiated FALSE
    //   user-navigate <uri>      the same for the user's click: IsUserInitiated TRUE
    //   request <uri>            the page fetches <uri> (WebResourceRequested
    //                            if a filter matches); records "request <uri>
    //                            blocked=<status>" or "request <uri> allowed"
    //   permission <kind> <uri>  PermissionRequested from the frame at <uri>;
    //                            <kind> decimal, as COREWEBVIEW2_PERMISSION_KIND;
    //                            see PermissionArgs for the record
    //   title <text>             DocumentTitle becomes <text>, DocumentTitleChanged
    //   zoom <factor>            the user zooms: ZoomFactor, ZoomFactorChanged
    bool runCommand(std::string_view command) {
        const size_t space = command.find(' ');
        const std::string_view verb = command.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : command.substr(space + 1);
        if (session_->closed) return false;
        if (verb == "message" && space != std::string_view::npos) {
            webView_->raiseWebMessage(session_->source, fromUtf8(rest));
            return true;
        }
        if (verb == "message-from") {
            const size_t end = rest.find(' ');
            if (end == 0 || end == std::string_view::npos) return false;
            webView_->raiseWebMessage(fromUtf8(rest.substr(0, end)), fromUtf8(rest.substr(end + 1)));
            return true;
        }
        if ((verb == "new-window" || verb == "script-window") && !rest.empty()) {
            const std::wstring uri = fromUtf8(rest);
            const bool handled = webView_->raiseNewWindow(uri, verb == "new-window");
            record(fromUtf8(verb) + L" " + uri + (handled ? L" handled=1" : L" handled=0"));
            return true;
        }
        if ((verb == "page-navigate" || verb == "user-navigate") && !rest.empty()) {
            webView_->navigateFromPage(fromUtf8(rest), verb == "user-navigate");
            return true;
        }
        if (verb == "request" && !rest.empty()) {
            webView_->raiseResourceRequest(fromUtf8(rest));
            return true;
        }
        if (verb == "permission") {
            const size_t end = rest.find(' ');
            if (end == 0 || end == std::string_view::npos || end + 1 == rest.size()) return false;
            const std::string number(rest.substr(0, end));
            char* stop = nullptr;
            const long kind = std::strtol(number.c_str(), &stop, 10);
            if (*stop != '\0' || kind < 0 || kind > 0xffff) return false;
            webView_->raisePermission(static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind), fromUtf8(rest.substr(end + 1)));
            return true;
        }
        if (verb == "title" && space != std::string_view::npos) {
            webView_->raiseTitleChanged(fromUtf8(rest));
            return true;
        }
        if (verb == "key") return runKeyCommand(std::string(rest));
        if (verb == "zoom" && !rest.empty()) {
            const double factor = std::strtod(std::string(rest).c_str(), nullptr);
            if (!(factor > 0)) return false;
            changeZoom(factor);
            return true;
        }
        return false;
    }

private:
    // The zoom changes (the host's put_ZoomFactor or the user's own gesture)
    // and ZoomFactorChanged is raised, as the runtime does.
    void changeZoom(double factor) {
        if (factor == zoom_) return;
        zoom_ = factor;
        Ref<Controller> self(this);
        for (const auto& handler : session_->handlers.of(Event::ZoomFactorChanged)) {
            if (session_->closed) break;
            asHandler<ICoreWebView2ZoomFactorChangedEventHandler>(handler.get())->Invoke(this, nullptr);
        }
    }

    double zoom_ = 1.0;

    ~Controller() override {
        session_->controller = nullptr;
        session_->close();
    }

    HRESULT addHandler(Event event, IUnknown* handler, EventRegistrationToken* token) {
        if (HRESULT hr = session_->check(); FAILED(hr)) return hr;
        return guarded([&] { return session_->handlers.add(event, handler, token); });
    }

    // The host reads the modifiers with GetKeyState while it handles the key,
    // so the thread's keyboard state says exactly the named modifiers are
    // down (the generic and left keys; right keys up) until the handlers
    // have returned.
    bool runKeyCommand(const std::string& arguments) {
        std::vector<std::string> words;
        for (size_t at = 0; at < arguments.size();) {
            const size_t end = std::min(arguments.find(' ', at), arguments.size());
            if (end > at) words.push_back(arguments.substr(at, end - at));
            at = end + 1;
        }
        if (words.size() < 2) return false;
        char* end = nullptr;
        const unsigned long key = std::strtoul(words[0].c_str(), &end, 0);
        if (*end != '\0' || key == 0 || key > 0xFF) return false;
        if (words[1].size() != 1 || words[1][0] < '0' || words[1][0] > '3') return false;
        const auto kind = static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(words[1][0] - '0');
        bool ctrl = false, shift = false, alt = false;
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "ctrl") ctrl = true;
            else if (words[i] == "shift") shift = true;
            else if (words[i] == "alt") alt = true;
            else return false;
        }

        BYTE saved[256]{};
        GetKeyboardState(saved);
        BYTE state[256];
        std::memcpy(state, saved, sizeof state);
        const auto press = [&](int generic, int left, int right, bool down) {
            const BYTE bit = down ? 0x80 : 0;
            state[generic] = static_cast<BYTE>((state[generic] & 0x7F) | bit);
            state[left] = static_cast<BYTE>((state[left] & 0x7F) | bit);
            state[right] &= 0x7F;
        };
        press(VK_CONTROL, VK_LCONTROL, VK_RCONTROL, ctrl);
        press(VK_SHIFT, VK_LSHIFT, VK_RSHIFT, shift);
        press(VK_MENU, VK_LMENU, VK_RMENU, alt);
        SetKeyboardState(state);

        bool handled = false;
        try {
            Ref<Controller> self(this); // a handler may Close and Release us
            auto args = Ref<AcceleratorKeyArgs>::adopt(new AcceleratorKeyArgs(kind, static_cast<UINT32>(key), alt));
            for (const auto& handler : session_->handlers.of(Event::AcceleratorKeyPressed)) {
                if (session_->closed) break;
                asHandler<ICoreWebView2AcceleratorKeyPressedEventHandler>(handler.get())->Invoke(this, args.get());
            }
            handled = args->handled();
        } catch (...) {
            SetKeyboardState(saved);
            throw;
        }
        SetKeyboardState(saved);
        record(L"key " + std::to_wstring(key) + (handled ? L" handled=1" : L" handled=0"));
        return true;
    }

    std::shared_ptr<Session> session_;
    Ref<WebView> webView_;
};

#undef STANDIN_EVENT
#undef STANDIN_NOT_IMPLEMENTED

LRESULT CALLBACK webViewWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* session = reinterpret_cast<Session*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (session == nullptr || session->controller == nullptr || data == nullptr || data->dwData != kCommandTag)
            return FALSE;
        try {
            std::string command(static_cast<const char*>(data->lpData), data->lpData ? data->cbData : 0);
            while (!command.empty() && command.back() == '\0') command.pop_back();
            Ref<Controller> controller(session->controller); // kept while its handlers run
            return controller->runCommand(command) ? TRUE : FALSE;
        } catch (...) {
            return FALSE;
        }
    }
    case WM_NCDESTROY:
        // Destroyed with its parent, before the host closed the controller.
        if (session != nullptr) {
            session->window = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        }
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------

class Environment final : public ComObject<ICoreWebView2Environment> {
public:
    explicit Environment(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

    // The window is made when the completion runs, as the real runtime only
    // has it then; a parent gone by that time fails the creation.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!dispatcher_->onThread()) return RPC_E_WRONG_THREAD;
        if (handler == nullptr) return E_POINTER;
        return guarded([&] {
            record(L"controller parent=" + hex(reinterpret_cast<UINT_PTR>(parentWindow)));
            const bool fail = failureRequested(L"controller");
            return dispatcher_->post([callback = Ref(handler), dispatcher = dispatcher_, parentWindow, fail] {
                if (fail) {
                    callback->Invoke(E_FAIL, nullptr);
                    return;
                }
                auto session = std::make_shared<Session>(dispatcher, parentWindow);
                auto controller = Ref<Controller>::adopt(new Controller(session));
                if (!controller->createWindow()) {
                    const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
                    callback->Invoke(FAILED(error) ? error : E_FAIL, nullptr);
                    return;
                }
                callback->Invoke(S_OK, controller.get());
            });
        });
    }
    // Records "response <status> <reason> <headers>". The content stream is
    // not read: nothing is sent anywhere.
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (response != nullptr) *response = nullptr;
        if (!dispatcher_->onThread()) return RPC_E_WRONG_THREAD;
        if (response == nullptr) return E_POINTER;
        return guarded([&] {
            const std::wstring reasonText = reason ? reason : L"";
            const std::wstring headersText = headers ? headers : L"";
            record(L"response " + std::to_wstring(status) + L" " + reasonText + L" " + headersText);
            *response = new WebResourceResponse(status, reasonText);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) override {
        if (versionInfo != nullptr) *versionInfo = nullptr;
        if (!dispatcher_->onThread()) return RPC_E_WRONG_THREAD;
        return copyOut(L"120.0.0.0-standin", versionInfo);
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                             EventRegistrationToken* token) override {
        if (!dispatcher_->onThread()) return RPC_E_WRONG_THREAD;
        return guarded([&] { return handlers_.add(Event::NewBrowserVersionAvailable, asUnknown(handler), token); });
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
        if (!dispatcher_->onThread()) return RPC_E_WRONG_THREAD;
        handlers_.remove(Event::NewBrowserVersionAvailable, token);
        return S_OK;
    }

private:
    std::shared_ptr<Dispatcher> dispatcher_;
    Handlers handlers_;
};

HRESULT registerWindowClasses() {
    for (const auto& [name, procedure] : {std::pair{kRuntimeWindowClass, &Dispatcher::windowProc},
                                          std::pair{kWebViewWindowClass, &webViewWindowProc}}) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = dllModule;
        windowClass.lpszClassName = name;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

// The real runtime wants a single-threaded apartment; it refuses others.
HRESULT checkApartment() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (HRESULT hr = CoGetApartmentType(&type, &qualifier); FAILED(hr)) return hr;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? S_OK : RPC_E_CHANGED_MODE;
}

HRESULT createEnvironment(BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                          IUnknown* environmentOptions,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    if (HRESULT hr = checkApartment(); FAILED(hr)) return hr;

    // The options are read now, once; the host may release them on return.
    std::wstring target;
    std::wstring arguments;
    if (environmentOptions != nullptr) {
        Ref<ICoreWebView2EnvironmentOptions> options;
        ICoreWebView2EnvironmentOptions* raw = nullptr;
        if (SUCCEEDED(queryInterface(environmentOptions, &raw))) {
            options = Ref<ICoreWebView2EnvironmentOptions>::adopt(raw);
            LPWSTR version = nullptr;
            if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&version)) && version != nullptr)
                target = version;
            CoTaskMemFree(version);
            LPWSTR text = nullptr;
            if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text)) && text != nullptr) arguments = text;
            CoTaskMemFree(text);
        }
    }
    // What the caller says of the runtime it found: whether to join a
    // running browser process, and Fixed Version (1) or Evergreen (0).
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(dllModule, self, MAX_PATH);
    record(L"environment check-running=" + std::to_wstring(checkRunningInstance) + L" runtime-type=" +
           std::to_wstring(runtimeType) + L" user-data=" + std::wstring(userDataFolder ? userDataFolder : L"") +
           L" target=" + target);
    record(L"runtime-dll " + std::wstring(self));
    record(L"browser-arguments " + arguments);

    if (HRESULT hr = registerWindowClasses(); FAILED(hr)) return hr;
    auto dispatcher = Dispatcher::create();
    if (!dispatcher) {
        const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
        return FAILED(error) ? error : E_FAIL;
    }
    if (failureRequested(L"environment"))
        return dispatcher->post([callback = Ref(handler)] { callback->Invoke(E_FAIL, nullptr); });
    auto environment = Ref<Environment>::adopt(new Environment(dispatcher));
    return dispatcher->post([callback = Ref(handler), environment] { callback->Invoke(S_OK, environment.get()); });
}

} // namespace
} // namespace morvia::webview2_standin

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    morvia::platform::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
    return morvia::webview2_standin::guarded([&] {
        return morvia::webview2_standin::createEnvironment(checkRunningInstance, runtimeType, userDataFolder,
                                                           environmentOptions, environmentCreatedHandler);
    });
}

static_assert(std::is_same_v<decltype(&CreateWebViewEnvironmentWithOptionsInternal),
                             morvia::platform::webview2::CreateWebViewEnvironmentWithOptionsInternalFn>);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        morvia::webview2_standin::dllModule = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // Unloaded by FreeLibrary: the classes point into this DLL. Fails
        // harmlessly while a window of the class still exists.
        UnregisterClassW(morvia::webview2_standin::kRuntimeWindowClass, instance);
        UnregisterClassW(morvia::webview2_standin::kWebViewWindowClass, instance);
    }
    return TRUE;
}
