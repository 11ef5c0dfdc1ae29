#include "platform/system/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/win/win_error.h"
#include "platform/win/win_text.h"

namespace morvia::platform {

namespace {

// The API's output bytes copied into memory of our own (empty for a null
// pointer or length 0).
std::string cloneWindowsBlob(const DATA_BLOB& blob) {
    if (blob.pbData == nullptr || blob.cbData == 0) return {};
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

void freeWindowsBlob(DATA_BLOB& blob) {
    if (blob.pbData != nullptr) LocalFree(blob.pbData);
    blob.pbData = nullptr;
    blob.cbData = 0;
}

DATA_BLOB inputBlob(std::string_view bytes) {
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(bytes.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return in;
}

// The optional entropy: the context's bytes, or none at all for an empty
// context (what credential files were always protected with).
DATA_BLOB* entropyBlob(std::string_view context, DATA_BLOB& storage) {
    if (context.empty()) return nullptr;
    storage = inputBlob(context);
    return &storage;
}

// Never a prompt: the client may run hidden from the sign-in entry, with
// nobody to answer one. A blob that would need one fails instead.
constexpr DWORD kProtectionFlags = CRYPTPROTECT_UI_FORBIDDEN;

} // namespace

Result<std::string> protectBytes(std::string_view plain, std::string_view context) {
    if (plain.empty()) return std::string();
    DATA_BLOB in = inputBlob(plain);
    auto description = toWide(kCredentialDescription);
    if (!description) return fail("could not convert the credential description");
    DATA_BLOB entropy{};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description->c_str(), entropyBlob(context, entropy), nullptr, nullptr,
                          kProtectionFlags, &out)) {
        return fail(win32Error("CryptProtectData", GetLastError()));
    }
    std::string copy = cloneWindowsBlob(out);
    freeWindowsBlob(out);
    return copy;
}

Result<std::string> unprotectBytes(std::string_view blob, std::string_view context) {
    if (blob.empty()) return std::string();
    DATA_BLOB in = inputBlob(blob);
    DATA_BLOB entropy{};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropyBlob(context, entropy), nullptr, nullptr, kProtectionFlags, &out)) {
        return fail(win32Error("CryptUnprotectData", GetLastError()));
    }
    std::string copy = cloneWindowsBlob(out);
    freeWindowsBlob(out);
    return copy;
}

} // namespace morvia::platform
