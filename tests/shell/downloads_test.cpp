// Download names made safe, and files reserved without replacing anything.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/paths.h"
#include "shell/downloads.h"
#include "support/test_support.h"

namespace morvia {
namespace {

TEST(DownloadNames, KeepOnlyASafeLastElement) {
    struct Case {
        std::string suggested, want;
    };
    const std::string longStem(300, 'a');
    const std::string accents = std::string(99, 'x') + "\xC3\xA9" + std::string(150, 'y'); // é straddles the cut
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"Grüße – Bericht.txt", "Grüße – Bericht.txt"},
        {"../../.bashrc", "bashrc"},
        {"C:\\Windows\\evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"..", "download"},
        {"", "download"},
        {"   . ", "download"},
        {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
        {std::string("tab\there\nnew\x7F.txt"), "tab_here_new_.txt"},
        {std::string("bad\xFF\xC0utf8.txt"), "bad__utf8.txt"},
        {"trailing. . ", "trailing"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com7.log", "_com7.log"},
        {"com0.log", "com0.log"},
        {"console.txt", "console.txt"},
        {longStem + ".pdf", std::string(196, 'a') + ".pdf"},
        {longStem, std::string(200, 'a')},
        {longStem + "." + std::string(40, 'e'), (longStem + "." + std::string(40, 'e')).substr(0, 200)},
        {accents, std::string(99, 'x') + "\xC3\xA9" + std::string(99, 'y')},
        {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x')},
    };
    for (const auto& k : cases) {
        const std::string got = safeDownloadName(k.suggested);
        EXPECT_EQ(got, k.want) << k.suggested.substr(0, 60);
        EXPECT_LE(got.size(), 200u);
    }
}

// Taken names get " (n)" before the extension; nothing is replaced, and a
// missing folder is made.
TEST(DownloadFiles, AreReservedUnderANameThatIsFree) {
    test::TempDir dir;
    const auto folder = dir / "Downloads";
    auto first = reserveDownloadFile(folder, "report.txt");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->filename(), "report.txt");
    test::writeText(*first, "kept");
    auto second = reserveDownloadFile(folder, "report.txt");
    auto third = reserveDownloadFile(folder, "report.txt");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->filename(), "report (1).txt");
    EXPECT_EQ(third->filename(), "report (2).txt");
    EXPECT_EQ(test::readText(*first), "kept");
    EXPECT_EQ(test::readText(*second), "");
    auto bare = reserveDownloadFile(folder, "notes");
    auto bareAgain = reserveDownloadFile(folder, "notes");
    ASSERT_TRUE(bare && bareAgain);
    EXPECT_EQ(bareAgain->filename(), "notes (1)");
    // A folder of that name is taken as well.
    std::filesystem::create_directory(folder / "photos.zip");
    auto beside = reserveDownloadFile(folder, "photos.zip");
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->filename(), "photos (1).zip");
    // A folder that cannot be made is an error, not a file somewhere else.
    test::writeText(dir / "plain", "x");
    EXPECT_FALSE(reserveDownloadFile(dir / "plain" / "sub", "a.txt"));
}

} // namespace
} // namespace morvia
