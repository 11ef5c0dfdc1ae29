// The system's own credential dialog (CredUI), so the question looks like
// every other Windows sign-in. Nothing is kept by Windows
// (CREDUI_FLAGS_DO_NOT_PERSIST): the client protects what it keeps itself.
#include "platform/window/sign_in_dialog.h"

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "platform/win/win_text.h"

namespace morvia::platform {

std::optional<SignInAnswer> askForSignIn(const SignInDialogText& text) {
    auto title = toWide(text.title);
    auto message = toWide(text.message);
    auto target = toWide(text.title);
    if (!title || !message || !target) return std::nullopt;
    std::vector<wchar_t> user(CREDUI_MAX_USERNAME_LENGTH + 1, L'\0');
    std::vector<wchar_t> password(CREDUI_MAX_PASSWORD_LENGTH + 1, L'\0');
    if (auto filled = toWide(text.user); filled && filled->size() < user.size()) {
        std::copy(filled->begin(), filled->end(), user.begin());
    }
    CREDUI_INFOW info{};
    info.cbSize = sizeof(info);
    info.pszMessageText = message->c_str();
    info.pszCaptionText = title->c_str();
    BOOL save = FALSE;
    const DWORD result = CredUIPromptForCredentialsW(
        &info, target->c_str(), nullptr, 0, user.data(), static_cast<ULONG>(user.size()), password.data(),
        static_cast<ULONG>(password.size()), &save,
        CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_DO_NOT_PERSIST | CREDUI_FLAGS_ALWAYS_SHOW_UI);
    std::optional<SignInAnswer> answer;
    if (result == NO_ERROR) answer = SignInAnswer{fromWide(user.data()), fromWide(password.data())};
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    return answer;
}

} // namespace morvia::platform
