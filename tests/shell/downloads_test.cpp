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
        // Device names with any extension, in any case, before any dot.
        {"CON.tar.gz", "_CON.tar.gz"},
        {"con", "_con"},
        {"Con .txt", "_Con .txt"},
        {"CONIN$", "_CONIN$"},
        {"conout$.log", "_conout$.log"},
        {"NUL.txt", "_NUL.txt"},
        {"prn.", "_prn"},
        {"aux.x.y", "_aux.x.y"},
        {"COM1", "_COM1"},
        {"lpt9.tar.gz", "_lpt9.tar.gz"},
        {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
        {"lpt\xC2\xB3", "_lpt\xC2\xB3"},
        {"COM10", "COM10"},
        {"LPT", "LPT"},
        {"connect.txt", "connect.txt"},
        {"my.con", "my.con"},
        // Invisible format characters are dropped, and with them what
        // they hid: the real extension, a device name, a trailing dot.
        {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},                     // U+202E
        {"a\xE2\x80\x8B" "b\xE2\x80\x8C" "c\xE2\x80\x8D" "d\xE2\x80\x8E" "e\xE2\x80\x8F.txt", "abcde.txt"},
        {"x\xE2\x80\xAA" "y\xE2\x80\xAB" "z\xE2\x80\xAC" "w\xE2\x80\xAD.txt", "xyzw.txt"}, // U+202A..202D
        {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9.txt", "abc.txt"},  // U+2066..2069
        {"\xEF\xBB\xBF" "bom.txt", "bom.txt"},                                   // U+FEFF
        {"ar\xD8\x9C" "ab.txt", "arab.txt"},                                      // U+061C
        {"C\xE2\x80\x8BON.txt", "_CON.txt"},
        {"report.exe.\xE2\x80\x8B", "report.exe"},
        {"\xE2\x80\x8B", "download"},
        {"\xE2\x80\x8B.hidden", "hidden"},
        {"caf\xC3\xA9 \xE2\x80\x93 ok.txt", "caf\xC3\xA9 \xE2\x80\x93 ok.txt"},
        {longStem + ".pdf", std::string(196, 'a') + ".pdf"},
        {longStem, std::string(200, 'a')},
        {longStem + "." + std::string(40, 'e'), (longStem + "." + std::string(40, 'e')).substr(0, 200)},
        {accents, std::string(99, 'x') + "\xC3\xA9" + std::string(99, 'y')},
        {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x')},
        {std::string(195, 'x') + ". . . . .pdf" + std::string(30, 'e'), std::string(195, 'x')},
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
