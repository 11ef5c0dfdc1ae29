// Prints the wrapped navigation script for a path, so the page tests can run
// the exact script the client builds: print-navigation-script PATH [skip]
#include <cstdio>
#include <cstring>

#include "shell/navigation.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool skip = argc > 2 && std::strcmp(argv[2], "skip") == 0;
    std::fputs(morvia::wrapDesktopScript(morvia::desktopNavigationScript(argv[1], skip ? morvia::WhenAlreadyThere::skip : morvia::WhenAlreadyThere::navigate)).c_str(), stdout);
    return 0;
}
