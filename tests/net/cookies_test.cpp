#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/cookies.h"

namespace morvia {
namespace {

using Lines = std::vector<std::string>;

TEST(CookieUpsert, Cases) {
    struct Case {
        const char* name;
        Lines lines;
        const char* value;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"no cookies", {}, "v1", "halvorind_session=v1"},
        {"replaced in place", {"a=1; halvorind_session=old; b=2"}, "new", "a=1; halvorind_session=new; b=2"},
        {"several lines become one", {"a=1", "halvorind_session=old", "b=2"}, "new", "a=1; halvorind_session=new; b=2"},
        {"duplicate dropped", {"halvorind_session=x; a=1; halvorind_session=y"}, "v", "halvorind_session=v; a=1"},
        {"appended after others", {"a=1; b=2"}, " v ", "a=1; b=2; halvorind_session=v"},
        {"quotes removed, invalid dropped", {"q=\"quoted\"; bad name=1; c=ok;;  ; d=\"x"}, "v",
         "q=quoted; c=ok; halvorind_session=v"},
        {"name case counts", {"HALVORIND_SESSION=x"}, "v", "HALVORIND_SESSION=x; halvorind_session=v"},
        {"blank value changes nothing", {"a=1"}, "  ", std::nullopt},
        {"no blank after the separators", {"a=1;halvorind_session=old;b=2"}, "new", "a=1; halvorind_session=new; b=2"},
        {"a lone quote is no quoted value", {"a=\"; b=2"}, "v", "b=2; halvorind_session=v"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::upsertRequestCookie(c.lines, "halvorind_session", c.value), c.want) << c.name;
    EXPECT_EQ(net::upsertRequestCookie({"a=1"}, " ", "v"), std::nullopt);
}

TEST(Cookies, SetCookieAndRemoval) {
    const auto parsed = net::parseSetCookies(
        {"halvorind_session=abc; Path=/; HttpOnly", "bad name=1", "x=\"q\"; Max-Age=0", "noequals", " y = 2 ", "z=\""});
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].name, "halvorind_session");
    EXPECT_EQ(parsed[0].value, "abc");
    EXPECT_EQ(parsed[1].value, "q");
    EXPECT_EQ(parsed[2].name, "y");
    EXPECT_EQ(net::removeRequestCookie({"a=1; key=s; b=2", "key=t"}, "key"), Lines{"a=1; b=2"});
    EXPECT_EQ(net::removeRequestCookie({"key=s;a=1;key=t"}, "key"), Lines{"a=1"});
}

} // namespace
} // namespace morvia
