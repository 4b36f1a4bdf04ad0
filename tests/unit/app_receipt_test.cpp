/*
 * Checks how a bundle's receipt is loaded, parsed and matched against the bundle and the computer.
 * Fixture receipts are placed in newly made bundles and pass through AppReceipt::init, which needs
 * a file of root certificates, and then through verifyReceipt. The parsing tests instead assemble
 * DER payloads byte by byte and give them straight to parse, so no signature is involved. Loading
 * and verifying are judged separately, because a receipt can load and still belong to another
 * bundle, version or computer.
 */
#include "Daemon/AppReceipt.h"

#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/BundleFixture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

// The macro is a string literal joined to the next one at compile time. The trailing slash lets
// file names be appended directly.
const std::string fixtures = TIDEWALL_FIXTURE_DIR "/receipts/";
// The computer the fixture receipts were made for, and the application.
const ReceiptBytes computer{0x02, 0x54, 0x57, 0x00, 0x00, 0x01};

ReceiptBytes readFixture(const std::string& name)
{
    // A file that cannot be read yields empty bytes instead of an exception.
    const std::string bytes = readWholeFile(fixtures + name).value_or("");
    return ReceiptBytes(bytes.begin(), bytes.end());
}

// DER pieces for attribute sets made on the spot.
ReceiptBytes tlv(std::uint8_t tag, const ReceiptBytes& contents)
{
    ReceiptBytes out{tag};
    // Lengths below 128 fit in a single byte. Longer ones are written as 0x82 followed by two
    // bytes, high byte first, so 300 becomes 82 01 2C. Two bytes limit the contents to 65535.
    if (contents.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
ReceiptBytes join(std::initializer_list<ReceiptBytes> parts)
{
    ReceiptBytes out;
    for (const ReceiptBytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}
ReceiptBytes utf8(const std::string& text)
{
    // The bytes are not checked for valid UTF-8; 0x0C is the UTF8String tag.
    return tlv(0x0C, ReceiptBytes(text.begin(), text.end()));
}
// Builds a SEQUENCE of type, version 1 and an OCTET STRING around the value. For type 4 and value
// AA the result is 30 09 02 01 04 02 01 01 04 01 AA. The type is passed as raw integer content, so
// a test can give it no bytes or more than four.
ReceiptBytes attribute(const ReceiptBytes& typeBytes, const ReceiptBytes& value)
{
    return tlv(0x30, join({tlv(0x02, typeBytes), tlv(0x02, {0x01}), tlv(0x04, value)}));
}
ReceiptBytes attribute(std::uint8_t type, const ReceiptBytes& value)
{
    return attribute(ReceiptBytes{type}, value);
}
ReceiptBytes setOf(std::initializer_list<ReceiptBytes> attributes)
{
    // Attributes stay in the order given, without the sorting DER asks of a SET OF. Tests rely on
    // this where a later attribute replaces an earlier one.
    return tlv(0x31, join(attributes));
}

// Filling decodedData by hand bypasses the signed container, leaving only the payload rules to be
// tested. The result is nullopt when the payload is malformed.
std::optional<ReceiptComponents> parsePayload(const ReceiptBytes& payload)
{
    AppReceipt receipt;
    receipt.decodedData = payload;
    return receipt.parse();
}

// A staged daemon directory holding the receipt issuers' roots, and bundles to check.
class ReceiptTest : public testing::Test {
protected:
    void SetUp() override
    {
        // copy_file does not create missing folders, so the parent of the roots file has to be
        // made first.
        std::filesystem::create_directories(std::filesystem::path(roots).parent_path());
        std::filesystem::copy_file(fixtures + "roots.pem", roots);
    }

    // The identifier and the default version 1.4 are those of the valid fixture, so a mismatch
    // comes either from the receipt or from a version passed in by the test.
    platform::BundleReader bundleWith(const ReceiptBytes& receipt, const std::string& version = "1.4")
    {
        // The counter gives each bundle its own folder, so one test can hold several without
        // overwriting an earlier receipt.
        const std::string path = bundles.path() + "/Sample" + std::to_string(++made) + ".app";
        writeInfoPlist(path, {{"CFBundleExecutable", "Sample"},
                              {"CFBundleIdentifier", "com.example.Sample"},
                              {"CFBundleShortVersionString", version}});
        // write expects a path relative to the directory, so the base path and the slash after it
        // are cut off.
        bundles.write(path.substr(bundles.path().size() + 1) + "/Contents/_MASReceipt/receipt",
                      std::string(receipt.begin(), receipt.end()));
        // The reader is opened last, once the Info.plist and the receipt are on disk.
        return *platform::BundleReader::open(path);
    }

    // Must be declared before roots, whose initialiser calls root.path(); members are initialised
    // in declaration order.
    TempDirectory root;
    const std::string roots = layout::daemonFileUnder(root.path(), layout::receiptRootsName);
    TempDirectory bundles;
    int made = 0;
};

TEST_F(ReceiptTest, LoadsAndVerifiesOnlyTheReceiptForThisBundleVersionAndComputer)
{
    struct Case {
        const char* receipt;
        bool loads;
        // Only looked at when the receipt loads.
        bool verifies;
    };
    // The receipts with another version, bundle, computer or hash are sound containers, so they
    // load and fail only in verifyReceipt. The last four never get that far.
    const Case cases[] = {
        {"valid.receipt", true, true},
        {"valid-no-attributes.receipt", true, true},
        {"repeated-bundle.receipt", true, true}, // the later bundle identifier wins
        {"other-version.receipt", true, false},
        {"other-bundle.receipt", true, false},
        {"other-computer.receipt", true, false},
        {"short-hash.receipt", true, false},
        {"outside-roots.receipt", false, false},
        {"no-signers.receipt", false, false},
        {"empty-set.receipt", false, false},
        {"other-types.receipt", false, false},
    };
    for (const Case& c : cases) {
        const platform::BundleReader bundle = bundleWith(readFixture(c.receipt));
        const auto receipt = AppReceipt::init(bundle, roots);
        ASSERT_EQ(receipt.has_value(), c.loads) << c.receipt;
        if (receipt) {
            EXPECT_EQ(verifyReceipt(bundle, *receipt, computer), c.verifies) << c.receipt;
        }
    }
}

TEST_F(ReceiptTest, ReadsTheFieldsOfAValidReceipt)
{
    const auto receipt = AppReceipt::init(bundleWith(readFixture("valid.receipt")), roots);
    ASSERT_TRUE(receipt);
    // The decoded data must be the payload byte for byte, with nothing of the container left
    // around it.
    EXPECT_EQ(receipt->decodedData, readFixture("payloads/valid.der"));
    EXPECT_EQ(receipt->bundleIdentifier(), "com.example.Sample");
    EXPECT_EQ(receipt->bundleIdentifierData(), utf8("com.example.Sample")) << "the whole UTF8String, tag and length";
    EXPECT_EQ(receipt->appVersion(), "1.4");
    ASSERT_TRUE(receipt->opaqueValue());
    EXPECT_EQ(receipt->opaqueValue()->size(), 16u);
    ASSERT_TRUE(receipt->receiptHash());
    EXPECT_EQ(receipt->receiptHash()->size(), 20u);

    const auto repeated = AppReceipt::init(bundleWith(readFixture("repeated-bundle.receipt")), roots);
    ASSERT_TRUE(repeated);
    // Text and raw bytes must both come from the later of the two identifiers; mixing them would
    // leave the fields inconsistent.
    EXPECT_EQ(repeated->bundleIdentifier(), "com.example.Sample");
    EXPECT_EQ(repeated->bundleIdentifierData(), utf8("com.example.Sample"));
}

TEST_F(ReceiptTest, VerificationNeedsTheBundlesIdentityAndAComputer)
{
    const platform::BundleReader bundle = bundleWith(readFixture("valid.receipt"));
    const auto receipt = AppReceipt::init(bundle, roots);
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(verifyReceipt(bundle, *receipt, std::nullopt)) << "no computer identifier";
    // The receipt is for 1.4 and this bundle says 1.5. verifyReceipt judges the receipt it is
    // handed, even though this bundle contains a copy of the same one.
    EXPECT_FALSE(verifyReceipt(bundleWith(readFixture("valid.receipt"), "1.5"), *receipt, computer));

    const std::string bare = bundles.path() + "/Bare.app";
    writeInfoPlist(bare, {{"CFBundleExecutable", "Sample"}});
    EXPECT_FALSE(verifyReceipt(*platform::BundleReader::open(bare), *receipt, computer))
        << "a bundle without identifier or version";
}

TEST_F(ReceiptTest, DamagedOrUntrustedContainersDoNotLoad)
{
    ReceiptBytes tampered = readFixture("valid.receipt");
    const std::string name = "com.example.Sample";
    auto at = std::search(tampered.begin(), tampered.end(), name.begin(), name.end());
    ASSERT_NE(at, tampered.end());
    // Index 4 is the first letter after "com.", giving "com.Example.Sample". The length is
    // unchanged, so the structure still parses and only the signed content differs.
    at[4] = 'E';
    // The other container form that loads when intact gets the same one-letter change.
    ReceiptBytes tamperedUnattributed = readFixture("valid-no-attributes.receipt");
    at = std::search(tamperedUnattributed.begin(), tamperedUnattributed.end(), name.begin(), name.end());
    ASSERT_NE(at, tamperedUnattributed.end());
    at[4] = 'E';
    ReceiptBytes truncated = readFixture("valid.receipt");
    truncated.resize(truncated.size() / 2);

    // Besides the altered and halved containers, a bare payload without its container and an empty
    // file must be refused.
    for (const ReceiptBytes& damaged : {tampered, tamperedUnattributed, truncated, readFixture("payloads/valid.der"),
                                        ReceiptBytes{}}) {
        EXPECT_FALSE(AppReceipt::init(bundleWith(damaged), roots));
    }
    const std::string noReceipt = bundles.path() + "/NoReceipt.app";
    writeInfoPlist(noReceipt, {{"CFBundleIdentifier", "com.example.Sample"}});
    EXPECT_FALSE(AppReceipt::init(*platform::BundleReader::open(noReceipt), roots));

    // Done last: with the roots gone earlier, the checks above would pass whatever the receipts
    // contained. The receipt used here is the one that loads elsewhere.
    std::filesystem::remove(roots);
    EXPECT_FALSE(AppReceipt::init(bundleWith(readFixture("valid.receipt")), roots)) << "without roots nothing verifies";
}

TEST(ReceiptParse, AttributeRules)
{
    // Placed after the skipped attribute, it shows that parsing carries on past it.
    const ReceiptBytes opaque = attribute(4, {0xAA});
    // A type without content bytes is skipped; a longer type keeps its last 32 bits.
    auto parsed = parsePayload(setOf({attribute(ReceiptBytes{}, utf8("skipped")), opaque}));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->bundleID);
    EXPECT_EQ(parsed->opaqueValue, ReceiptBytes{0xAA});

    // The five bytes 01 00 00 00 03 reduce to 3 in the low 32 bits, which is the application
    // version's type.
    parsed = parsePayload(setOf({attribute(ReceiptBytes{0x01, 0x00, 0x00, 0x00, 0x03}, utf8("9.9"))}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->applicationVersion, "9.9");

    // A bundle identifier that is no valid UTF8String keeps its raw bytes but has no text,
    // and as the later occurrence it replaces the earlier text.
    for (const ReceiptBytes& bad : {tlv(0x04, {'a'}), tlv(0x0C, {0xC0, 0x80}), join({utf8("a"), utf8("b")})}) {
        // The valid identifier goes first, so leftover text would show up. The bad values are a
        // wrong tag, the overlong encoding C0 80, which UTF-8 forbids, and two strings where one
        // is expected.
        parsed = parsePayload(setOf({attribute(2, utf8("com.example.Sample")), attribute(2, bad)}));
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->bundleID);
        EXPECT_EQ(parsed->bundleIDData, bad);
    }
    // Types 17 and 1 are not collected. The set is well formed, so parsing succeeds with an empty
    // result rather than nullopt.
    parsed = parsePayload(setOf({attribute(17, utf8("in-app purchase")), attribute(1, {0x07})}));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST(ReceiptParse, MalformedSetsGiveNone)
{
    // Valid on its own, so each rejection below is due to what was changed around it.
    const ReceiptBytes good = attribute(4, {0xAA});
    // An attribute needs exactly three fields: this one lacks the version, and the next has a NULL
    // added at the end.
    const ReceiptBytes twoFields = tlv(0x30, join({tlv(0x02, {0x04}), tlv(0x04, {0xAA})}));
    const ReceiptBytes fourFields = tlv(0x30, join({tlv(0x02, {0x04}), tlv(0x02, {0x01}), tlv(0x04, {0xAA}), tlv(0x05, {})}));
    // Same type value, but tagged as OCTET STRING instead of INTEGER.
    const ReceiptBytes stringType = tlv(0x30, join({tlv(0x04, {0x04}), tlv(0x02, {0x01}), tlv(0x04, {0xAA})}));
    ReceiptBytes longLength = setOf({good});
    // Byte 1 is the set's length. It was 0x0B for the 11 bytes of the attribute and now claims
    // 127.
    longLength[1] = 0x7F;
    // One bad element is enough to reject everything: the last case holds a good attribute
    // followed by a stray OCTET STRING, and the good one is not returned.
    const ReceiptBytes cases[] = {
        {},
        tlv(0x30, join({good})),                 // a SEQUENCE, not a SET
        join({setOf({good}), ReceiptBytes{0x00}}), // bytes after the set
        longLength,                              // runs past the end
        {0x31, 0x80, 0x00, 0x00},                // indefinite length
        setOf({twoFields}),
        setOf({fourFields}),
        setOf({stringType}),
        setOf({good, tlv(0x04, {0x01})}),
    };
    for (const ReceiptBytes& payload : cases) {
        EXPECT_FALSE(parsePayload(payload)) << testing::PrintToString(payload);
    }
}

} // namespace
