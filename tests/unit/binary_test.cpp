/*
 * Checks how a program file becomes a Binary: its identifier, its standing against the trust
 * lists, the texts that describe its signature, and the file hash that serves when no valid
 * signing identity exists. Files packaged by the distribution stand for signed programs, and
 * copies of them in a temporary directory stand for unsigned ones, so the packages coreutils and
 * zip must be installed. Expected hashes are computed separately by sha256Hex from the whole
 * contents. Combinations that are hard to find on disk are set by hand on an empty Binary. Error
 * messages are read from captured standard error.
 */
#include "Daemon/Binary.h"
#include "Daemon/Whitelist.h"
#include "Shared/FileContents.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>

namespace {

// Evaluated while globals are initialised, before any test runs, so the setting is already in the
// environment when the code under test first logs. The constant itself is only a way to get the
// call made there.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

using testing::HasSubstr;
using testing::MatchesRegex;

// Hashes everything in one call, as an independent check on hashFile and the identifiers. The
// digits are upper case because the comparisons are exact and the identifiers must match [0-9A-F].
std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char byte : digest) {
        // The high half of the byte comes first: 0xE3 gives E and then 3, so 32 bytes always make
        // 64 characters.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Goes through the three outcomes of init: the hash for an unsigned file, the package name for a
// validly signed one, and an empty identifier when the file cannot be read.
TEST(BinaryInit, IdentifierRules)
{
    TempDirectory dir;
    const std::string copy = copyOfProgram(dir, "/bin/ls", "ls-copy");
    // The twin has the same bytes under another name. Its identifier must equal that of the first
    // copy, which shows that the hash depends on the contents alone and not on the path.
    const std::string twin = copyOfProgram(dir, "/bin/ls", "ls-twin");

    const BinaryPtr unsignedRecord = Binary::init(copy);
    EXPECT_EQ(unsignedRecord->signingInfo.signatureStatus, signing_status::unsigned_);
    EXPECT_FALSE(unsignedRecord->isApple);
    EXPECT_FALSE(unsignedRecord->isAppStore);
    EXPECT_EQ(unsignedRecord->identifier, sha256Hex(readWholeFile(copy).value_or("")));
    EXPECT_THAT(unsignedRecord->identifier, MatchesRegex("[0-9A-F]{64}"));
    EXPECT_EQ(unsignedRecord->formatSigningInfo(), " unsigned");
    EXPECT_EQ(Binary::init(twin)->identifier, unsignedRecord->identifier);

    const BinaryPtr packaged = Binary::init("/bin/ls");
    EXPECT_EQ(packaged->signingInfo.signatureStatus, signing_status::ok);
    EXPECT_EQ(packaged->identifier, "coreutils");
    EXPECT_TRUE(packaged->isApple);
    EXPECT_FALSE(packaged->isAppStore);
    EXPECT_EQ(packaged->formatSigningInfo(), " validly signed by Apple");
    EXPECT_EQ(Binary::init("/bin/cat")->identifier, "coreutils"); // same signer, same identifier

    const std::string missing = dir.path() + "/gone";
    // Capturing has to start before init, because the message is written while the record is being
    // made.
    testing::internal::CaptureStderr();
    const BinaryPtr unreadable = Binary::init(missing);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("BRIGHTMOOR ERROR: couldn't load " + missing + " to hash"));
    // A file that cannot be read still yields a record, not a null pointer. The ASSERT guards the
    // dereferences that follow.
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->identifier, "");
    EXPECT_NE(unreadable->signingInfo.signatureStatus, signing_status::ok);
}

// Each file is known to the lists in a different way, and init must set the matching flags while
// it builds the record.
TEST(BinaryInit, ClassifiesAgainstTheTrustListsItIsGiven)
{
    TempDirectory dir;
    const std::string copy = copyOfProgram(dir, "/bin/ls", "tool");
    const std::string missing = dir.path() + "/gone";
    Whitelist trustLists(dir.path());
    // An approval pairs a path with the identifier expected there. The missing file is entered
    // with an empty one, which is exactly what init gives a file it cannot hash.
    trustLists.setUserApprovedBinaries(StringDictionary{{copy, sha256Hex(readWholeFile(copy).value_or(""))}, {missing, ""}});
    trustLists.setBaselinedBinaries(StringDictionary{{"/bin/ls", "coreutils"}, {"/bin/zip", "zip"}});
    // The gray list holds identifiers, not paths. Naming coreutils therefore catches /bin/ls and
    // overrides its baseline entry, while /bin/zip, whose identifier is zip, keeps its own.
    trustLists.setGraylistedBinaries(std::vector<std::string>{"coreutils"});
    const BinaryPtr approved = Binary::init(copy, &trustLists);
    const BinaryPtr unreadable = Binary::init(missing, &trustLists);
    const BinaryPtr packaged = Binary::init("/bin/zip", &trustLists);
    const BinaryPtr grayListed = Binary::init("/bin/ls", &trustLists);
    EXPECT_TRUE(approved->isApproved);
    EXPECT_TRUE(unreadable->isApproved); // still classified, under the empty identifier
    EXPECT_TRUE(packaged->isBaseline);
    EXPECT_TRUE(packaged->isApple);
    EXPECT_FALSE(packaged->isGrayListed);
    EXPECT_TRUE(grayListed->isApple);
    EXPECT_TRUE(grayListed->isGrayListed);
    EXPECT_FALSE(grayListed->isBaseline) << "a graylisted program's baseline entry gives no trust";
}

// The signing identifier is used only when the status is 0, the identifier is present and the list
// of authorities is not empty. If any one of these fails, the hash of the contents takes its
// place, so every row that expects hash breaks a single condition.
TEST(BinaryIdentifier, SigningIdentifierOnlyForAValidSignatureWithAuthorities)
{
    TempDirectory dir;
    const std::string path = dir.write("file", "contents");
    const std::string hash = sha256Hex("contents");
    struct Case {
        const char* name;
        std::int32_t status;
        std::optional<std::string> signingIdentifier;
        std::optional<std::vector<std::string>> authorities;
        std::string identifier;
    };
    const Case cases[] = {
        {"valid, with authorities", 0, "com.example.tool", std::vector<std::string>{"Developer"}, "com.example.tool"},
        {"ad hoc placeholder authority", 0, "tool-55554944", std::vector<std::string>{"(ad-hoc)"}, "tool-55554944"},
        {"valid, no authorities", 0, "com.example.tool", std::vector<std::string>{}, hash},
        {"valid, authorities absent", 0, "com.example.tool", std::nullopt, hash},
        {"valid, no signing identifier", 0, std::nullopt, std::vector<std::string>{"Developer"}, hash},
        {"signing issue", signing_status::signatureFailed, "com.example.tool", std::vector<std::string>{"Developer"}, hash},
    };
    // The file is opened once and handed to each row, so all rows hash the same contents and
    // differ only in their signing information.
    const auto file = platform::ExecutableFile::atPath(path);
    ASSERT_TRUE(file);
    for (const auto& c : cases) {
        Binary binary;
        binary.path = path;
        binary.signingInfo.signatureStatus = c.status;
        binary.signingInfo.signingIdentifier = c.signingIdentifier;
        binary.signingInfo.signingAuthorities = c.authorities;
        binary.generateIdentifier(&*file);
        EXPECT_EQ(binary.identifier, c.identifier) << c.name;
    }
}

// The rows show the order of the tests. The status comes first, so a missing file marked as signed
// by the platform still has a signing issue. After that the platform's signature wins over the App
// Store, and an absent answer counts the same as false.
TEST(BinaryText, SigningDescriptionsComeFromTheDictionary)
{
    struct Case {
        std::int32_t status;
        std::optional<bool> byApple;
        std::optional<bool> fromAppStore;
        const char* text;
    };
    const Case cases[] = {
        {signing_status::unsigned_, std::nullopt, std::nullopt, " unsigned"},
        {signing_status::signatureFailed, std::nullopt, std::nullopt, " has a signing issue"},
        {signing_status::staticCodeNotFound, true, std::nullopt, " has a signing issue"},
        {0, true, true, " validly signed by Apple"},
        {0, false, true, " validly signed from the App Store"},
        {0, false, false, " validly signed with a Apple Dev-ID || ad-hoc"},
        {0, std::nullopt, std::nullopt, " validly signed with a Apple Dev-ID || ad-hoc"},
    };
    for (const auto& c : cases) {
        Binary binary;
        binary.signingInfo.signatureStatus = c.status;
        binary.signingInfo.signedByApple = c.byApple;
        binary.signingInfo.fromAppStore = c.fromAppStore;
        binary.isApple = true; // the flags play no part
        EXPECT_EQ(binary.formatSigningInfo(), c.text) << c.status;
    }

    // The full description prints flags as 1 or 0. In the signing part it leaves out keys without
    // a value: fromAppStore is not set here and must not appear in the expected text.
    Binary binary;
    binary.path = "/usr/bin/tool";
    binary.signingInfo.signatureStatus = 0;
    binary.signingInfo.signingIdentifier = "tool";
    binary.signingInfo.signedByApple = true;
    binary.signingInfo.signingAuthorities = std::vector<std::string>{"Debian GNU/Linux"};
    binary.isApple = true;
    binary.isApproved = true;
    EXPECT_EQ(binary.description(),
              "path=/usr/bin/tool (isApple: 1 / isAppStore: 0 / isBaseline: 0 / isApproved: 1 / isWhiteListed: 0 / "
              "isGrayListed: 0 / signing info:{signatureStatus = 0; signingIdentifier = \"tool\"; signedByApple = 1; "
              "signingAuthorities = (\"Debian GNU/Linux\");})");
}

// The sizes are an empty file, exactly 64 KiB, and 196625 bytes, which is three times 64 KiB plus
// 17. For a reader working in blocks of that size they cover no block, one full block with nothing
// after it, and a short last block.
TEST(HashFile, StreamsToTheDigestOfTheWholeFile)
{
    TempDirectory dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{3 * 65536 + 17}}) {
        const std::string bytes = randomBytes(size, size);
        EXPECT_EQ(hashFile(dir.write("f" + std::to_string(size), bytes)), sha256Hex(bytes)) << size;
    }
    // The digest of empty input is a fixed, well-known value. Comparing with it checks hashFile
    // without relying on sha256Hex.
    EXPECT_EQ(hashFile(dir.path() + "/f0"), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hashFile(dir.path()), ""); // a directory cannot be read as a file
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("couldn't load " + dir.path() + " to hash"));
}

} // namespace
