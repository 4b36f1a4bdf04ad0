#include "Daemon/ContentTest.h"
#include "Daemon/randomness/rt_combo.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// 1 MiB of SHA-256 digests of the counters 0, 1, 2, ... (each as 8 little-endian bytes).
std::string digestChain()
{
    std::string bytes;
    // The loop stops at exactly 1 MiB, since 32768 digests of 32 bytes make 1048576.
    for (std::uint64_t counter = 0; bytes.size() < (1u << 20); ++counter) {
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) {
            le[i] = static_cast<unsigned char>(counter >> (8 * i));
        }
        unsigned char digest[32];
        EVP_Digest(le, sizeof le, digest, nullptr, EVP_sha256(), nullptr);
        bytes.append(reinterpret_cast<char*>(digest), sizeof digest);
    }
    return bytes;
}

// Overwrites the leading bytes instead of inserting, so the length stays the same as long as the
// prefix is no longer than the contents.
std::string withPrefix(std::string bytes, const std::string& prefix)
{
    bytes.replace(0, prefix.size(), prefix);
    return bytes;
}

TEST(IsImage, RecognisesExactlyTheListedSignatures)
{
    struct Case {
        std::vector<std::uint8_t> header;
        bool image;
    };
    // Four bytes decide: a longer header is judged by its start, as in the first row, and one of
    // three bytes matches nothing.
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xDB, 0, 0, 0, 0}, true}, // JPEG
        {{0xFF, 0xD8, 0xFF, 0xE0}, true},             // JFIF
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A}, true},
        {{'G', 'I', 'F', '8', '9', 'a'}, true},
        {{'M', 'M', 0x00, 0x2A}, true},               // big-endian TIFF
        {{'i', 'c', 'n', 's'}, true},
        {{'I', 'I', 0x2A, 0x00}, false},              // little-endian TIFF
        {{0xFF, 0xD8, 0xFF, 0xE1}, false},            // Exif JPEG
        {{0x88, 'P', 'N', 'G'}, false},
        {{0x89, 'P', 'N'}, false},                    // too short to compare
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isImage(c.header), c.image) << testing::PrintToString(c.header);
    }
}

// The decision over a result, at its boundaries.
TEST(LooksEncrypted, DecisionTable)
{
    const std::array<std::uint8_t, 16> png = {0x89, 'P', 'N', 'G'};
    const std::array<std::uint8_t, 16> plain = {'d', 'a', 't', 'a'};
    struct Case {
        const char* name;
        ContentTestResult result;
        bool encrypted;
    };
    // The values stand in the order entropy, chi-square, montecarlo, header. Entropy must reach
    // 7.95. A montecarlo up to 0.5 is then enough, one above 0.5 and up to 1.5 also needs a
    // chi-square of at most 400, and a larger one fails. An image header overrides good figures.
    // The nextafter calls give the closest double on the far side of a limit.
    const Case cases[] = {
        {"entropy at the floor", {7.95, 1000, 0.3, std::nullopt}, true},
        {"entropy just below the floor", {std::nextafter(7.95, 0), 0, 0.1, std::nullopt}, false},
        {"montecarlo at 0.5 ignores chi-square", {7.99, 1e9, 0.5, std::nullopt}, true},
        {"montecarlo 1.0, chi-square 400", {7.99, 400, 1.0, std::nullopt}, true},
        {"montecarlo 1.0, chi-square 400.5", {7.99, 400.5, 1.0, std::nullopt}, false},
        {"montecarlo at 1.5 consults chi-square", {7.99, 300, 1.5, std::nullopt}, true},
        {"montecarlo just above 0.5, chi-square too high", {7.99, 401, std::nextafter(0.5, 1), std::nullopt}, false},
        {"montecarlo just above 1.5", {7.99, 0, std::nextafter(1.5, 2), std::nullopt}, false},
        {"image header wins", {7.99, 250, 0.1, png}, false},
        {"other header", {7.99, 250, 0.1, plain}, true},
        {"empty result", {}, false},
        {"missing chi-square counts as 0", {7.99, std::nullopt, 1.0, std::nullopt}, true},
        {"missing montecarlo counts as 0", {7.99, 1e9, std::nullopt, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looksEncrypted(c.result), c.encrypted) << c.name;
    }
}

TEST(TestFile, WholeFiles)
{
    TempDirectory dir;
    std::string ramp;
    for (int i = 0; i < 4096; ++i) {
        ramp.push_back(static_cast<char>(i & 0xFF));
    }
    const std::string chain = digestChain();
    struct Case {
        const char* name;
        std::string contents;
        bool encrypted;
    };
    const Case cases[] = {
        {"zeros", std::string(4096, '\0'), false},
        {"all FF", std::string(6000, '\xFF'), false},
        {"ramp", ramp, false},
        {"digest chain", chain, true},
        {"digest chain as PNG", withPrefix(chain, "\x89PNG"), false},
        {"digest chain as little-endian TIFF", withPrefix(chain, std::string("II*\0", 4)), true},
        {"zeros then random beyond 3 MiB", std::string(0x300000, '\0') + randomBytes(0x200000, 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looksEncrypted(testFile(dir.write(c.name, c.contents))), c.encrypted) << c.name;
    }

    const ContentTestResult zeros = testFile(dir.path() + "/zeros");
    EXPECT_EQ(zeros.entropy, 0.0);
    EXPECT_NEAR(*zeros.montecarlo, 27.32, 0.01);
    const ContentTestResult allFF = testFile(dir.path() + "/all FF");
    EXPECT_EQ(allFF.montecarlo, 100.0);
    const ContentTestResult uniform = testFile(dir.path() + "/ramp");
    EXPECT_EQ(uniform.entropy, 8.0);
    EXPECT_EQ(uniform.chisquare, 0.0);
    EXPECT_NEAR(*uniform.montecarlo, 9.45, 0.01);
    const ContentTestResult random = testFile(dir.path() + "/digest chain");
    EXPECT_GT(*random.entropy, 7.99);
    EXPECT_NEAR(*random.chisquare, 268, 1);
    EXPECT_NEAR(*random.montecarlo, 0.11, 0.01);
}

// Sixteen bytes are not enough for a header; the seventeenth makes it appear, and it still holds
// only the first sixteen.
TEST(TestFile, HeaderOnlyAfterMoreThanSixteenBytes)
{
    TempDirectory dir;
    const std::string bytes = "0123456789abcdefg";
    EXPECT_FALSE(testFile(dir.write("16", bytes.substr(0, 16))).header.has_value());
    const ContentTestResult seventeen = testFile(dir.write("17", bytes));
    ASSERT_TRUE(seventeen.header.has_value());
    EXPECT_EQ(std::string(seventeen.header->begin(), seventeen.header->end()), bytes.substr(0, 16));
    // A short file is still measured.
    EXPECT_TRUE(testFile(dir.path() + "/16").entropy.has_value());
}

TEST(TestFile, GivesTheStatisticsOfTheFirstThreeMebibytesBitForBit)
{
    TempDirectory dir;
    // Beyond 3 MiB only the head counts; the other lengths are whole numbers neither of
    // six-byte groups nor of any read size, so a file counted piece by piece, or shared out among
    // several threads, must still give the statistics of one pass over the whole.
    for (const std::size_t length : {std::size_t{0x300000 + 4097}, std::size_t{(1u << 20) + 5}, std::size_t{100003}}) {
        const std::string bytes = randomBytes(length, 7);
        const std::string path = dir.write(std::to_string(length), bytes);
        double entropy, chiSquare, estimate;
        // The reference is a single pass over the whole buffer, cut to 0x300000 bytes as testFile
        // does for the longest file.
        rt_combo(reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<std::int32_t>(std::min<std::size_t>(length, 0x300000)), entropy, chiSquare, estimate);
        for (const unsigned threads : {0u, 1u, 2u, 4u, 7u}) { // 0 counts as one
            SCOPED_TRACE("length " + std::to_string(length) + ", threads " + std::to_string(threads));
            const ContentTestResult result = testFile(path, nullptr, threads);
            EXPECT_EQ(result.entropy, entropy);
            EXPECT_EQ(result.chisquare, chiSquare);
            // EXPECT_EQ allows no rounding difference, so the percentage has to be computed with
            // the same constant and the same order of operations as in testFile.
            EXPECT_EQ(result.montecarlo, std::fabs(3.141592653589793 - estimate) / 3.141592653589793 * 100);
            ASSERT_TRUE(result.header.has_value());
            EXPECT_EQ(std::string(result.header->begin(), result.header->end()), bytes.substr(0, 16));
        }
    }
}

TEST(TestFile, UnreadablePathsGiveTheEmptyResult)
{
    TempDirectory dir;
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir.path() + "/gone", ENOENT},
        {dir.path(), EISDIR}, // opens, but the read fails
    };
    for (const auto& c : cases) {
        int error = 0;
        EXPECT_TRUE(testFile(c.path, &error).empty()) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_FALSE(looksEncrypted(testFile(c.path))) << c.path;
    }
    // A named pipe with no writer neither blocks the test nor counts as encrypted.
    const std::string pipe = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(looksEncrypted(testFile(pipe)));
}

} // namespace
