#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/window/message_box.h"

namespace morvia {
namespace {

// The real MessageBoxW (Wine, inside Xvfb): found by its title, with the
// buttons its flags ask for; the button pressed is the answer.
struct BoxAnswer {
    const wchar_t* title;
    int expectedButton; // present in the box
    int absentButton;   // must not be
    int press;
};

void answerBox(const BoxAnswer& a, std::atomic<bool>& stop, std::string& problem) {
    for (int i = 0; i < 1000 && !stop.load(); ++i) {
        // Wine builds the box with every button and removes the unneeded
        // ones while initialising it; it is shown only after that.
        if (HWND box = FindWindowW(nullptr, a.title); box && IsWindowVisible(box)) {
            if (GetDlgItem(box, a.expectedButton) == nullptr) problem = "the expected button is missing";
            if (GetDlgItem(box, a.absentButton) != nullptr) problem = "an unexpected button is present";
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(a.press, BN_CLICKED), 0);
            return;
        }
        Sleep(20);
    }
    problem = "the box never appeared";
}

TEST(MessageBoxes, QuestionAndNoticeBoxesUnderWine) {
    struct Case {
        BoxAnswer answer;
        bool question;
        bool wantYes;
    };
    const Case cases[] = {
        {{L"Uninstall Morvia", IDYES, IDOK, IDYES}, true, true},
        {{L"Uninstall Morvia", IDNO, IDCANCEL, IDNO}, true, false},
        {{L"About Morvia Community", IDOK, IDYES, IDOK}, false, false},
    };
    for (const auto& k : cases) {
        std::atomic<bool> stop{false};
        std::string problem;
        std::thread presser([&] { answerBox(k.answer, stop, problem); });
        bool yes = false;
        if (k.question) {
            yes = platform::confirmMessageBox(0, "Uninstall Morvia", "Uninstall Morvia Community?");
        } else {
            platform::showInfoMessageBox(0, "About Morvia Community", "Morvia Community");
        }
        stop.store(true);
        presser.join();
        EXPECT_EQ(problem, "");
        EXPECT_EQ(yes, k.wantYes);
    }
}

} // namespace
} // namespace morvia
