/*
 * Checks which requests count as a sign-in and what is read from their form body. A body has three
 * possible outcomes: an identifier with its password, nothing worth capturing, or an error for
 * malformed form data.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "credentials/login_capture.h"

namespace morvia {
namespace {

TEST(LoginCapture, WhichRequestsAndFields) {
    // The path is percent-decoded before an exact comparison: %6c is l, so "/%6cogin" matches
    // while "/login/" does not. The method is compared with its case.
    EXPECT_TRUE(isLoginSubmission("POST", "/login", true));
    EXPECT_TRUE(isLoginSubmission("POST", "/%6cogin", true));
    EXPECT_FALSE(isLoginSubmission("post", "/login", true));
    EXPECT_FALSE(isLoginSubmission("POST", "/login/", true));
    EXPECT_FALSE(isLoginSubmission("POST", "/login", false));

    struct Case {
        const char* body;
        std::optional<std::pair<std::string, std::string>> want;
        bool error = false;
    };
    // In the first body + decodes to a space and %26 to &, then only the identifier is trimmed,
    // leaving "p w&" as the password. Of repeated fields the first counts. "%et" is an error
    // because t is no hex digit.
    const auto cases = std::to_array<Case>({
        {"email=+ann%40example.com+&next=%2Fnews&password=p+w%26", std::pair{"ann@example.com", "p w&"}},
        {"email=a&email=b&password=x&password=y", std::pair{"a", "x"}},
        {"email=+++&password=x", std::nullopt},
        {"email=a&password=", std::nullopt},
        {"next=/news", std::nullopt},
        {"email=a&password=%zz", std::nullopt, true},
        {"email=a&password=s3cr%et", std::nullopt, true},
        {"email=a;password=b", std::nullopt, true},
    });
    for (const auto& c : cases) {
        auto got = captureLoginSubmission(c.body);
        // Fatal on a mismatch, because the lines below read either the error or the value of got.
        ASSERT_EQ(!got, c.error) << c.body;
        if (c.error) {
            // The message never echoes form bytes: a password may be among them.
            EXPECT_EQ(got.error().message(), "the sign-in form is not valid form data");
            continue;
        }
        ASSERT_EQ(got->has_value(), c.want.has_value()) << c.body;
        if (c.want) {
            EXPECT_EQ((*got)->Identifier, c.want->first);
            EXPECT_EQ((*got)->Password, c.want->second);
        }
    }
}

} // namespace
} // namespace morvia
