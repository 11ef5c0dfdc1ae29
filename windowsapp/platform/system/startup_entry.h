// The per-user list of programs started at sign-in: the Run key under
// HKEY_CURRENT_USER on Windows (value "MorviaCommunity"; the older value
// "MorviaWindows"), XDG autostart desktop entries on Linux
// ($XDG_CONFIG_HOME/autostart/morvia-community.desktop; the older entry
// morvia-windows.desktop).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvia::platform {

class StartupEntries {
public:
    virtual ~StartupEntries() = default;
    // What the entry holds to start `executable --hidden root`: the command
    // line "\"<exe>\" --hidden \"<root>\"" in the Run key (paths as they are);
    // on Linux a desktop entry whose Exec line quotes both paths by the
    // desktop-entry rules, so no character in a path can expand. An error
    // when a path cannot be written so that the system's reader accepts it
    // and starts exactly that program with exactly that root.
    virtual Result<std::string> storedForm(std::string_view executable, std::string_view root) const = 0;
    // What is stored now; an error when there is nothing readable as text.
    virtual Result<std::string> readCurrent() = 0;
    virtual Status writeCurrent(std::string_view stored) = 0;
    // Removes the current entry; Error::Kind::notFound when there was none.
    virtual Status deleteCurrent() = 0;
    // Removes the older product's entry; its result does not matter.
    virtual void deleteOlder() = 0;
};

enum class StartupAccess { createForUpdate, openForRemoval };

// Opens (or, for updating, creates) the list. Errors name the OS failure.
Result<std::unique_ptr<StartupEntries>> openStartupEntries(StartupAccess access);

} // namespace morvia::platform
