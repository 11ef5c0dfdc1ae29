#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The ways the client opens its private files, each as "did it succeed,
// and with which error".
struct Opener {
    const char* name;
    std::function<Status(const fs::path&)> open;
};

const Opener kOpeners[] = {
    {"openAppendFile",
     [](const fs::path& p) -> Status {
         auto f = platform::openAppendFile(p);
         if (!f) return fail(f.error());
         (*f)->write("written\n");
         return {};
     }},
    {"readPrivateFile",
     [](const fs::path& p) -> Status {
         auto r = platform::readPrivateFile(p);
         if (!r) return fail(r.error());
         return {};
     }},
};

TEST(PrivateFiles, AreCreatedAndKeptOwnerOnly) {
    test::TempDir dir;
    auto log = platform::openAppendFile(dir / "new.log");
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(modeOf(dir / "new.log"), 0600u);

    test::writeText(dir / "old.log", "kept\n");
    ::chmod((dir / "old.log").c_str(), 0644);
    auto old = platform::openAppendFile(dir / "old.log");
    ASSERT_TRUE(old) << old.error().message();
    (*old)->write("more\n");
    EXPECT_EQ(modeOf(dir / "old.log"), 0600u) << "a wider file of the user's own is narrowed";
    EXPECT_EQ(test::readText(dir / "old.log"), "kept\nmore\n");

    ASSERT_TRUE(platform::writeFileAtomic(dir / "chat.settings", "{}"));
    EXPECT_EQ(modeOf(dir / "chat.settings"), 0600u);
}

// A link (also a dangling one) or a FIFO where a private file belongs is
// refused with nothing read or written; the atomic writer replaces the link
// itself and never writes through it.
TEST(PrivateFiles, LinksAndSpecialFilesAreRefused) {
    for (const auto& opener : kOpeners) {
        test::TempDir dir;
        test::writeText(dir / "target", "someone else's\n");
        fs::create_symlink(dir / "target", dir / "link");
        fs::create_symlink(dir / "missing", dir / "dangling");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

        auto st = opener.open(dir / "link");
        ASSERT_FALSE(st) << opener.name;
        EXPECT_EQ(st.error().message(), "refusing " + (dir / "link").string() + ": it is a symbolic link") << opener.name;
        EXPECT_EQ(test::readText(dir / "target"), "someone else's\n") << opener.name;

        EXPECT_FALSE(opener.open(dir / "dangling")) << opener.name;
        EXPECT_FALSE(fs::exists(dir / "missing")) << opener.name << ": nothing created through the link";

        st = opener.open(dir / "fifo");
        ASSERT_FALSE(st) << opener.name;
        EXPECT_EQ(st.error().message(), "refusing " + (dir / "fifo").string() + ": it is not a regular file")
            << opener.name;
    }
    test::TempDir dir;
    test::writeText(dir / "target", "someone else's\n");
    fs::create_symlink(dir / "target", dir / "chat.settings");
    ASSERT_TRUE(platform::writeFileAtomic(dir / "chat.settings", "{}"));
    EXPECT_FALSE(fs::is_symlink(dir / "chat.settings"));
    EXPECT_EQ(test::readText(dir / "target"), "someone else's\n");
}

// Another user's file in the client's place is left exactly as it is.
// Needs root to give a file away.
TEST(PrivateFiles, AnotherUsersFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    test::TempDir dir;
    const fs::path file = dir / "chat.settings";
    test::writeText(file, "theirs\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    for (const auto& opener : kOpeners) {
        auto st = opener.open(file);
        ASSERT_FALSE(st) << opener.name;
        EXPECT_EQ(st.error().message(), "refusing " + file.string() + ": it belongs to another user") << opener.name;
    }
    auto st = platform::writeFileAtomic(file, "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refusing to replace " + file.string() + ": it belongs to another user");
    EXPECT_EQ(test::readText(file), "theirs\n");
    EXPECT_EQ(test::namesIn(dir.path()), std::set<std::string>{"chat.settings"}) << "no temporary file left";
}

} // namespace
} // namespace morvia
