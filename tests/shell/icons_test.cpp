#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "platform/files/paths.h"
#include "shell/icons.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

std::string pngHeader(uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h}) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    }
    return s + std::string("\x08\x06\0\0\0", 5);
}

TEST(Icons, IcoBytes) {
    const std::string png(2000, 'p');
    const auto ico = buildICOFromPNG(png, 48, 48).value();
    EXPECT_EQ(ico.size(), 2022u);
    EXPECT_EQ(ico.substr(0, 22), std::string("\x00\x00\x01\x00\x01\x00\x30\x30\x00\x00\x01\x00\x20\x00\xD0\x07"
                                             "\x00\x00\x16\x00\x00\x00",
                                             22));
    EXPECT_EQ(ico.substr(22), png);

    const auto big = buildICOFromPNG("x", 256, 256).value();
    EXPECT_EQ(big[6], '\0');
    EXPECT_EQ(big[7], '\0');
    const auto wide = buildICOFromPNG("x", 300, 200).value();
    EXPECT_EQ(wide[6], '\0');
    EXPECT_EQ(static_cast<unsigned char>(wide[7]), 200);

    EXPECT_EQ(buildICOFromPNG("", 16, 16).error().message(), "style2.png was empty");
    EXPECT_EQ(buildICOFromPNG("x", 0, 16).error().message(), "style2.png has invalid dimensions");
    EXPECT_EQ(buildICOFromPNG("x", 16, -1).error().message(), "style2.png has invalid dimensions");
}

TEST(Icons, PngHeader) {
    const auto size = readPngSize(pngHeader(300, 200)).value();
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 200);
    EXPECT_FALSE(readPngSize(""));
    EXPECT_FALSE(readPngSize("GIF89a, not a png at all........."));
}

TEST(Icons, IconFileFromTheShippedPng) {
    test::TempDir root;
    fs::create_directories(root / "media");
    fs::create_directories(root / "windowsapp");
    fs::copy_file(test::sourceDir() / "demo-site" / "media" / "style2.png", root / "media" / "style2.png");
    test::writeText(root / "windowsapp" / "style2.ico", std::string(100000, 'o')); // older and longer

    auto path = ensureStyle2IconFile(root.path());
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, root / "windowsapp" / "style2.ico");
    const std::string png = test::readText(root / "media" / "style2.png");
    const std::string ico = test::readText(*path);
    ASSERT_EQ(ico.size(), png.size() + 22) << "replaced whole";
    EXPECT_EQ(ico.substr(22), png);
    EXPECT_EQ(ico[6], '\0') << "256 x 256 is written as 0";

    // Already right: left alone (on Windows a replacement fails while
    // another thread loads the icon), so its time stays where it was put.
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(*path, earlier);
    ASSERT_TRUE(ensureStyle2IconFile(root.path()));
    // (to the file system's precision; a rewrite would make it "now")
    EXPECT_LT(std::chrono::abs(fs::last_write_time(*path) - earlier), std::chrono::seconds(2));

    // A root where the icon cannot be written (a system-wide install): the
    // per-user state folder, named by the same variable as the log's.
    {
        test::TempDir state;
#ifdef _WIN32
        test::EnvOverride stateDir("LocalAppData", platform::pathToUtf8(state.path()));
#else
        test::EnvOverride stateDir("XDG_STATE_HOME", platform::pathToUtf8(state.path()));
#endif
        fs::remove_all(root / "windowsapp");
        test::writeText(root / "windowsapp", "a file where the folder must go");
        auto elsewhere = ensureStyle2IconFile(root.path());
        ASSERT_TRUE(elsewhere) << elsewhere.error().message();
        EXPECT_EQ(*elsewhere, state / "morvia" / "style2.ico");
        EXPECT_EQ(test::readText(*elsewhere), ico);
        fs::remove(root / "windowsapp");
    }

    for (const std::string& bad : {std::string(), std::string("not a png")}) {
        test::writeText(root / "media" / "style2.png", bad);
        fs::remove(root / "windowsapp" / "style2.ico");
        auto err = ensureStyle2IconFile(root.path());
        ASSERT_FALSE(err);
        EXPECT_TRUE(err.error().message().starts_with(
            "could not decode " + platform::pathToUtf8(root / "media" / "style2.png") + ": "))
            << err.error().message();
        EXPECT_FALSE(fs::exists(root / "windowsapp" / "style2.ico"));
    }
    fs::remove(root / "media" / "style2.png");
    EXPECT_TRUE(ensureStyle2IconFile(root.path()).error().message().starts_with("could not read "));
}

} // namespace
} // namespace morvia
