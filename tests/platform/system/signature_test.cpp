// Digests and signatures through the platform's cryptography (OpenSSL
// natively, BCrypt under Wine), against keys and signatures made by the
// openssl command (tests/fixtures/make-update-fixtures.py).
#include <gtest/gtest.h>

#include <array>

#include "base/text.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/signature.h"
#include "support/test_support.h"

namespace morvia {
namespace {

std::filesystem::path fixture(const char* name) {
#ifdef _WIN32
    return platform::pathFromUtf8(std::string("Z:") + MORVIA_UPDATE_FIXTURES) / name;
#else
    return std::filesystem::path(MORVIA_UPDATE_FIXTURES) / name;
#endif
}

std::string read(const char* name) { return platform::readFile(fixture(name)).value(); }

TEST(Signature, Sha256OfKnownTextsAndOfAFile) {
    auto digest = platform::startSha256().value();
    digest->update("ab");
    digest->update("c");
    EXPECT_EQ(hexEncode(digest->finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    test::TempDir dir;
    test::writeText(dir / "empty", "");
    EXPECT_EQ(hexEncode(platform::sha256OfFile(dir / "empty").value()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(platform::sha256OfFile(dir / "missing"));
}

// A DER signature's two numbers, each exactly 32 bytes; every encoding
// that is not the one DER allows is refused.
TEST(Signature, DerSignaturesBecomeTwoFixedHalves) {
    const std::string r(32, '\x11'), s(32, '\x22');
    const auto der = [](std::string body) { return std::string("\x30", 1) + static_cast<char>(body.size()) + body; };
    const auto integer = [](std::string v) { return std::string("\x02", 1) + static_cast<char>(v.size()) + v; };
    EXPECT_EQ(platform::derSignatureToRaw(der(integer(r) + integer(s)), 32), r + s);
    // A high bit takes a leading zero; a short number is padded back.
    const std::string high(32, '\x80');
    EXPECT_EQ(platform::derSignatureToRaw(der(integer(std::string(1, '\0') + high) + integer("\x01")), 32),
              high + std::string(31, '\0') + "\x01");
    for (const std::string& bad : {der(integer(r)), der(integer(r) + integer(s)) + "x",
                                   der(integer(std::string(1, '\0') + r) + integer(s)), // needless zero
                                   der(integer(high) + integer(s)),                     // negative
                                   der(integer(std::string(33, '\x11')) + integer(s)),  // too long
                                   std::string("\x31\x00", 2), std::string()}) {
        EXPECT_EQ(platform::derSignatureToRaw(bad, 32), std::nullopt) << hexEncode(bad);
    }
    EXPECT_TRUE(platform::p256PointOfPublicKey(*platform::pemBody(read("public.pem"), "PUBLIC KEY")));
    EXPECT_EQ(platform::pemBody("no pem here", "PUBLIC KEY"), std::nullopt);
}

TEST(Signature, OnlyTheKeysOwnSignatureOfTheExactBytesVerifies) {
    const std::string key = read("public.pem");
    const std::string feed = read("newer.json");
    const std::string signature = *base64Decode(std::string(trimSpace(read("newer.json.sig"))));
    EXPECT_EQ(platform::verifyEcdsaP256Sha256(key, feed, signature), true);
    EXPECT_EQ(platform::verifyEcdsaP256Sha256(key, feed + " ", signature), false);
    EXPECT_EQ(platform::verifyEcdsaP256Sha256(key, read("wrong-key.json"),
                                              *base64Decode(std::string(trimSpace(read("wrong-key.json.sig"))))),
              false);
    auto notAKey = platform::verifyEcdsaP256Sha256("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", feed,
                                                   signature);
    EXPECT_FALSE(notAKey);
    auto notASignature = platform::verifyEcdsaP256Sha256(key, feed, "not DER");
    ASSERT_FALSE(notASignature);
    EXPECT_EQ(notASignature.error().message(), "the signature is not a DER ECDSA P-256 signature");
}

} // namespace
} // namespace morvia
