#include <gtest/gtest.h>

#include "communities/tenant_lists.h"
#include "support/test_support.h"

namespace morvia {
namespace {

struct Env {
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "hub.example"};
};

TEST(RecentTenants, Canonical) {
    Env env;
    EXPECT_EQ(normalizeRecentTenants({"Foo", "foo", "FOO.hub.example"}, SiteAddress{}), RecentTenantList{"foo"});
    EXPECT_EQ(normalizeRecentTenants({"", "www", "hub", "a_b", "A B"}, SiteAddress{}), (RecentTenantList{"", "a-b"}));
    EXPECT_TRUE(normalizeRecentTenants({}, SiteAddress{}).empty());
    RecentTenantList many;
    for (int i = 0; i < 20; ++i) many.push_back("c" + std::to_string(i));
    const auto capped = normalizeRecentTenants(many, SiteAddress{});
    ASSERT_EQ(capped.size(), 12u);
    EXPECT_EQ(capped.back(), "c11");
}

TEST(RecentTenants, PrependAndRemove) {
    Env env;
    RecentTenantList twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("c" + std::to_string(i));
    const auto withNew = prependRecentTenant(twelve, "New One", SiteAddress{});
    ASSERT_EQ(withNew.size(), 12u);
    EXPECT_EQ(withNew.front(), "new-one");
    EXPECT_EQ(withNew.back(), "c11") << "the oldest entry is dropped";

    EXPECT_EQ(prependRecentTenant({"a", "b", "c"}, "B", SiteAddress{}), (RecentTenantList{"b", "a", "c"}));
    EXPECT_EQ(prependRecentTenant({"a", "b"}, "", SiteAddress{}), (RecentTenantList{"", "a", "b"}));
    EXPECT_EQ(prependRecentTenant({"a", "www", "b"}, "c", SiteAddress{}), (RecentTenantList{"c", "a", "", "b"}));

    EXPECT_EQ(removeRecentTenantEntry({"a", "B", "c"}, "b", SiteAddress{}), (RecentTenantList{"a", "c"}));
    EXPECT_EQ(removeRecentTenantEntry({"A", "b", "a"}, "zzz", SiteAddress{}), (RecentTenantList{"a", "b"}));
    EXPECT_EQ(removeRecentTenantEntry({"", "a"}, "www", SiteAddress{}), RecentTenantList{"a"});
}

TEST(TenantSessions, Canonical) {
    Env env;
    const auto merged = normalizeTenantSessions({{"Foo", "one"}, {"foo", "two"}}, SiteAddress{});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged.at("foo") == "one" || merged.at("foo") == "two");

    EXPECT_EQ(normalizeTenantSessions({{"__default__", " d "}, {"x", "  "}, {"Club Y", "y"}}, SiteAddress{}),
              (TenantSessionMap{{"__default__", "d"}, {"club-y", "y"}}));
    EXPECT_TRUE(normalizeTenantSessions({{"x", " \t"}}, SiteAddress{}).empty());
    EXPECT_FALSE(hasTenantSessions({{"x", "  "}, {"y", ""}}));
    EXPECT_TRUE(hasTenantSessions({{"x", "  "}, {"y", "v"}}));
    EXPECT_FALSE(hasTenantSessions({}));
}

} // namespace
} // namespace morvia
