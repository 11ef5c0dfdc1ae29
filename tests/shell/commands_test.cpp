#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

#include "shell/commands.h"

namespace morvia {
namespace {

TEST(NativeCommands, Table) {
    EXPECT_FALSE(nativeCommandFor(2039));
    EXPECT_FALSE(nativeCommandFor(2063));
    EXPECT_FALSE(nativeCommandFor(0x10000 | 2040)) << "callers pass the low 16 bits only";
    const std::pair<uint32_t, const char*> paths[] = {
        {2040, "/news"}, {2041, "/discover"}, {2042, "/market"}, {2043, "/calendar"}, {2044, "/tasks"},
        {2045, "/discussions"}, {2046, "/shared-media"}, {2047, "/files"}, {2048, "/friends"}, {2049, "/profile"},
        {2050, "/admin/news"}, {2051, "/admin"}};
    for (const auto& [id, path] : paths) {
        auto cmd = nativeCommandFor(id);
        ASSERT_TRUE(cmd) << id;
        EXPECT_EQ(cmd->kind, NativeCommand::Kind::navigate);
        EXPECT_EQ(cmd->text, path);
    }
    EXPECT_EQ(nativeCommandFor(2052)->text,
              "document.querySelector('[data-modal-open=\"preferences-modal\"]')?.click();");
    EXPECT_EQ(nativeCommandFor(2053)->text, "document.querySelector('[data-open-chat-launcher]')?.click();");
    EXPECT_NE(nativeCommandFor(2054)->text.find("fetch(\"/api/logout\", { method: \"POST\", credentials: \"same-origin\" })"),
              std::string::npos);
    EXPECT_EQ(nativeCommandFor(2055)->kind, NativeCommand::Kind::showWindow);
    EXPECT_EQ(nativeCommandFor(2056)->kind, NativeCommand::Kind::hideWindow);
    EXPECT_EQ(nativeCommandFor(2057)->text, "window.location.reload();");
    EXPECT_EQ(nativeCommandFor(2058)->kind, NativeCommand::Kind::about);
}

// The table: identifiers in order without gaps, each key combination
// given once, and the commands users expect from the keyboard reachable.
TEST(DesktopCommands, OneEntryPerIdentifierAndEachKeyOnce) {
    std::set<std::string_view> keys;
    uint32_t expected = 2040;
    for (const auto& command : desktopCommands()) {
        EXPECT_EQ(command.id, expected++);
        EXPECT_FALSE(command.label.empty()) << command.id;
        for (const auto k : command.keys) {
            if (k.empty()) continue;
            EXPECT_TRUE(keys.insert(k).second) << k << " twice";
        }
    }
    EXPECT_EQ(expected, 2063u);
    for (uint32_t id : {2040u, 2049u, 2052u, 2053u, 2054u, 2056u, 2057u, 2058u, 2059u, 2060u, 2061u, 2062u}) {
        EXPECT_FALSE(desktopCommands()[id - 2040].keys[0].empty()) << id;
    }
}

} // namespace
} // namespace morvia
