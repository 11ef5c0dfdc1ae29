// The client's one identity on the desktop, shared by its running window
// and its Start-menu shortcut, so the taskbar groups and pins the two as one
// program and attributes the client's notifications to it.
//
// Windows: the AppUserModelID. The process takes it at start, before any
// window exists (SetCurrentProcessExplicitAppUserModelID); the shortcut
// carries it as its System.AppUserModel.ID property. The setup cannot write
// that property (NSIS has no command for it), so the client writes it on
// its own shortcut at start: the per-user or all-users Start-menu
// "Morvia Community.lnk" that starts this executable.
// Linux: the desktop entry's name does this job; both calls do nothing.
//
// Threading: the start-up thread (the future UI thread); the shortcut is
// read and written through COM, initialised for the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

inline constexpr char kApplicationUserModelId[] = "Morvia.Community.Desktop";

// Errors: the system refused the id (its HRESULT).
Status adoptApplicationIdentity();

// What became of the shortcut: given the id now, carrying it already, or
// not this executable's (another copy's, or a link elsewhere): left alone.
enum class ShortcutMark { marked, alreadyMarked, notOurs };

// Gives `shortcut` the id when it starts `target`. Errors: the shortcut
// cannot be read or saved.
Result<ShortcutMark> markShortcutWithIdentity(const std::filesystem::path& shortcut,
                                              const std::filesystem::path& target);

// The id a shortcut carries; nothing without one. For the tests and the
// diagnostics.
Result<std::optional<std::string>> shortcutIdentity(const std::filesystem::path& shortcut);

// The Start-menu shortcuts the setup makes, per user first (those that
// exist); empty on Linux.
std::vector<std::filesystem::path> startMenuShortcuts();

} // namespace morvia::platform
