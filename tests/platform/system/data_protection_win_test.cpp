#include <gtest/gtest.h>

#include <windows.h>
#include <dpapi.h>

#include <optional>
#include <string>

#include "platform/system/data_protection.h"

namespace morvia {
namespace {

DATA_BLOB blobOf(const std::string& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// DPAPI itself, with or without entropy, never with a prompt.
std::optional<std::string> unprotectDirectly(const std::string& blob, const std::string* entropy) {
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB extra = entropy ? blobOf(*entropy) : DATA_BLOB{};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
}

// The context is DPAPI's optional entropy, byte for byte: the blob opens
// with exactly those bytes and not without them, and a blob DPAPI made
// with them opens through the client.
TEST(DataProtectionWin, TheContextIsTheEntropy) {
    const std::string context = "tenant-session:club";
    const std::string wrong = "tenant-session:rival";
    auto blob = platform::protectBytes("session-value", context);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(unprotectDirectly(*blob, &context), "session-value");
    EXPECT_EQ(unprotectDirectly(*blob, nullptr), std::nullopt);
    EXPECT_EQ(unprotectDirectly(*blob, &wrong), std::nullopt);

    const std::string plain = "made-by-dpapi"; // outlives the blob that points into it
    DATA_BLOB in = blobOf(plain);
    const std::string entropyBytes = context;
    DATA_BLOB entropy = blobOf(entropyBytes);
    DATA_BLOB out{};
    ASSERT_TRUE(CryptProtectData(&in, L"test", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    const std::string made(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    EXPECT_EQ(platform::unprotectBytes(made, context).value_or("(failed)"), "made-by-dpapi");
    EXPECT_FALSE(platform::unprotectBytes(made, wrong));
    EXPECT_FALSE(platform::unprotectBytes(made));
}

} // namespace
} // namespace morvia
