// The content verdict on small fixtures made here: each rule, with the case that the content
// test's statistics alone get wrong beside a control they get right.
#include "Daemon/content/ContentVerdict.h"
#include "Shared/FileContents.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::span<const std::uint8_t> asBytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ContentVerdict verdictOf(const std::string& bytes, SizeFloor floor = SizeFloor::none)
{
    return judgeBytes(asBytes(bytes), floor);
}

// What the content test's rule alone says, as the daemon judged before the verdict.
bool statisticsAloneSay(const std::string& bytes)
{
    return looksEncrypted(testBytes(asBytes(bytes)));
}

std::string plainText(std::size_t length)
{
    return variedText(length);
}

std::string bigEndian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

struct Case {
    std::string name;
    std::string bytes;
    bool encrypted;
    std::string format = ""; // what the verdict names, when it matters
};

void expectVerdicts(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        const ContentVerdict verdict = verdictOf(c.bytes);
        EXPECT_EQ(verdict.encrypted, c.encrypted) << c.name << ": " << verdict.format << ": " << verdict.reason;
        if (!c.format.empty()) {
            EXPECT_EQ(verdict.format, c.format) << c.name << ": " << verdict.reason;
        }
    }
}

TEST(ContentVerdict, ContainersAreJudgedOnWhatTheyHold)
{
    const std::string text = plainText(300000);
    const std::string random = randomBytes(200000, 1);
    const std::string xzText = archiveOf("raw", "xz", {{"data", text}});
    const std::string zipped = archiveOf("zip", nullptr, {{"a.txt", text}, {"b.xml", plainText(50000)}});
    const std::string deb = archiveOf("ar", nullptr, {{"debian-binary", "2.0\n"}, {"data.tar.xz", archiveOf("ustar", "xz", {{"./usr/share/doc/x", text}})}});
    ASSERT_TRUE(statisticsAloneSay(xzText)) << "the statistics alone call compressed text encrypted";
    expectVerdicts({
        {"xz of text", xzText, false, "xz"},
        {"gzip of text", gzipOf(text), false, "gzip"},
        {"zstd tar of text", archiveOf("ustar", "zstd", {{"t", text}}), false, "tar.zstd"},
        {"zip of text (as office documents are)", zipped, false, "zip"},
        {"7z of text", archiveOf("7zip", nullptr, {{"t", text}}), false, "7z"},
        {"a package: ar, then tar.xz", deb, false, "ar"},
        {"gzip of random bytes", gzipOf(random), true},
        {"zip of random bytes, stored", archiveOf("zip", nullptr, {{"r", random}}), true},
        {"xz of random bytes", archiveOf("raw", "xz", {{"data", random}}), true},
        {"zip with an encrypted entry", archiveOf("zip", nullptr, {{"a.txt", text}}, "secret"), true, "zip"},
        // Only a signature: the bytes do not decode and are judged as they are.
        {"gzip signature, then text", "\x1F\x8B\x08\x00" + text, false},
        {"gzip signature, then random bytes", "\x1F\x8B\x08\x00" + random, true},
        {"xz signature, then random bytes", std::string("\xFD" "7zXZ\0", 6) + random, true},
    });
}

TEST(ContentVerdict, ADecompressionBombIsCutShortAndJudgedOnWhatWasDecoded)
{
    const std::string zeros(64u << 20, '\0');
    const std::string bomb = gzipOf(zeros, 1);
    const ContentVerdict quiet = verdictOf(bomb);
    EXPECT_FALSE(quiet.encrypted) << quiet.reason;
    EXPECT_NE(quiet.reason.find("cut short"), std::string::npos) << quiet.reason;
    // Random bytes ahead of the zeros: the first MiB decoded is random.
    const std::string loud = gzipOf(randomBytes(1u << 20, 2) + zeros, 1);
    const ContentVerdict caught = verdictOf(loud);
    EXPECT_TRUE(caught.encrypted) << caught.reason;
    EXPECT_NE(caught.reason.find("cut short"), std::string::npos) << caught.reason;
}

TEST(ContentVerdict, ImagesAndMediaByTheirStructureNotTheirFirstBytes)
{
    const std::string random = randomBytes(60000, 4);
    const std::string png = noisePng(64, 3);
    // The EBML header (version 1) and the start of a segment of 1 MiB.
    const std::string matroskaHeader = std::string("\x1A\x45\xDF\xA3\x84\x42\x86\x81\x01", 9) + "\x18\x53\x80\x67" +
                                       std::string("\x01\0\0\0\0\x10\0\0", 8);
    std::string brokenPng = png;
    brokenPng[brokenPng.size() - 20] ^= 0x55; // a CRC no longer matches
    expectVerdicts({
        {"a real PNG of noise", png, false, "PNG"},
        {"PNG signature, then random bytes", "\x89PNG\r\n\x1A\n" + random, true, "PNG"},
        {"PNG's first four bytes, then random bytes", "\x89PNG" + random, true},
        {"JPEG (JFIF) signature, then random bytes", "\xFF\xD8\xFF\xE0" + random, true, "JPEG"},
        {"GIF signature, then random bytes", "GIF89a" + random, true, "GIF"},
        {"big-endian TIFF signature, then random bytes", std::string("MM\0*", 4) + random, true, "TIFF"},
        {"an MP4 file-type box, then random bytes", bigEndian(16) + "ftypisom" + bigEndian(512) + random, true, "ISO media"},
        // Files still being written (tested before their close): the media data runs past what
        // is there yet, and its description comes at the end.
        {"an MP4 being written: its type, then media data cut short",
         bigEndian(16) + "ftypisom" + bigEndian(512) + bigEndian(1 << 22) + "mdat" + random, false, "ISO media"},
        {"media data cut short without the file's type before it", bigEndian(1 << 22) + "mdat" + random, true},
        {"a WebM being written: its header, its segment, then a cluster cut short",
         matroskaHeader + "\x1F\x43\xB6\x75" + std::string("\x01\0\0\0\0\x0F\0\0", 8) + random, false, "Matroska"},
        {"a WebM header, then random bytes", matroskaHeader.substr(0, 9) + random, true},
        {"a WebP header, then random bytes", "RIFF" + std::string("\x10\0\0\0", 4) + "WEBP" + random, true},
        {"PDF header, then random bytes", "%PDF-1.7\n" + random, true},
        {"a real PNG with a damaged chunk", brokenPng + random, true, "PNG"},
        {"PNG chunks with their CRCs around random image data", "\x89PNG\r\n\x1A\n" + png.substr(8, 25) + pngChunk("IDAT", random) + pngChunk("IEND", ""), true, "PNG"},
    });
    // The content test's rule alone exempts such a header whatever follows.
    EXPECT_FALSE(statisticsAloneSay("\x89PNG\r\n\x1A\n" + random));

    // A program (this one) by its ELF structure; its header in front of random bytes is not one.
    const std::optional<std::string> program = readWholeFile("/proc/self/exe");
    ASSERT_TRUE(program && program->size() > 64);
    const ContentVerdict itself = verdictOf(*program);
    EXPECT_FALSE(itself.encrypted) << itself.reason;
    EXPECT_EQ(itself.format, "ELF") << itself.reason;
    EXPECT_TRUE(verdictOf(program->substr(0, 64) + randomBytes(200000, 6)).encrypted);
}

TEST(ContentVerdict, CiphertextInPartOfAFile)
{
    const std::string text = plainText(256 * 1024);
    auto withRandomAt = [&](std::size_t every, std::size_t length, std::size_t from, std::size_t upTo) {
        std::string bytes = text.substr(0, upTo);
        for (std::size_t offset = from; offset < bytes.size(); offset += every) {
            bytes.replace(offset, std::min(length, bytes.size() - offset), randomBytes(std::min(length, bytes.size() - offset), offset));
        }
        return bytes;
    };
    const Case cases[] = {
        {"the first 4 KiB", withRandomAt(1u << 30, 4096, 0, text.size()), true},
        {"1 KiB in every 8 KiB", withRandomAt(8192, 1024, 0, text.size()), true},
        {"the first 16 of 64 KiB", withRandomAt(1u << 30, 16384, 0, 65536), true},
        {"1 KiB in every 8 KiB from the third", withRandomAt(8192, 1024, 2048, text.size()), true},
        {"one random KiB inside a document (a key, a picture)", withRandomAt(1u << 30, 1024, 20000, text.size()), false},
        {"the document as it was", text, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdictOf(c.bytes).encrypted, c.encrypted) << c.name << ": " << verdictOf(c.bytes).reason;
        if (c.encrypted) {
            EXPECT_FALSE(statisticsAloneSay(c.bytes)) << c.name << ": the statistics of the whole miss it";
        }
    }
}

TEST(ContentVerdict, EncodedCiphertextIsDecodedAndJudged)
{
    const std::string random = randomBytes(30000, 5);
    auto hexOf = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    auto base64Of = [](const std::string& bytes, std::size_t lineLength) {
        static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
            group |= i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0;
            group |= i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
            out += symbols[group >> 18];
            out += symbols[(group >> 12) & 63];
            out += i + 1 < bytes.size() ? symbols[(group >> 6) & 63] : '=';
            out += i + 2 < bytes.size() ? symbols[group & 63] : '=';
            if (lineLength && (out.size() + 1) % (lineLength + 1) == 0) {
                out += '\n';
            }
        }
        return out;
    };
    std::string numbers;
    for (int i = 0; numbers.size() < 30000; ++i) {
        numbers += std::to_string(i * 7919 % 100003) + "\n";
    }
    const std::string base64 = base64Of(random, 0);
    ASSERT_FALSE(statisticsAloneSay(base64));
    expectVerdicts({
        {"base64 of random bytes", base64, true, "base64"},
        {"base64 of random bytes in lines of 76", base64Of(random, 76), true, "base64"},
        {"hex of random bytes", hexOf(random), true, "hex"},
        {"base64 of a document", base64Of(plainText(30000), 76), false, "base64"},
        {"hex of a document", hexOf(plainText(30000)), false, "hex"},
        {"a column of numbers", numbers, false, ""},
    });
    EXPECT_EQ(verdictOf(numbers).format, "");
}

TEST(ContentVerdict, SmallFilesAreJudgedWithATestValidForTheirSize)
{
    for (const std::size_t length : {64u, 200u, 1024u, 2048u, 3000u, 6000u}) {
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            const std::string random = randomBytes(length, seed * 1000 + length);
            ASSERT_TRUE(verdictOf(random).encrypted) << length << " random bytes, seed " << seed << ": " << verdictOf(random).reason;
        }
        EXPECT_FALSE(verdictOf(plainText(length)).encrypted) << length;
    }
    EXPECT_FALSE(statisticsAloneSay(randomBytes(2048, 9))) << "the statistics alone cannot reach so few bytes";
    EXPECT_FALSE(verdictOf(randomBytes(40, 1)).encrypted) << "too few bytes to tell";
    // The writer rule's floor: under 1024 bytes the verdict is not asked for unless asked so.
    EXPECT_FALSE(verdictOf(randomBytes(1023, 1), SizeFloor::writerRule).encrypted);
    EXPECT_TRUE(verdictOf(randomBytes(1023, 1), SizeFloor::none).encrypted);
    EXPECT_TRUE(verdictOf(randomBytes(1024, 1), SizeFloor::writerRule).encrypted);
}

// A file under the writer rule's floor joins its writer's small files only when it alone
// cannot be told from ciphertext: no format, and bytes spread as random ones would.
TEST(ContentVerdict, OnlySmallFilesThatMayBeCiphertextAreJudgedTogether)
{
    const struct {
        std::string name;
        std::string bytes;
        bool mayBe;
    } cases[] = {
        {"random, 200 bytes", randomBytes(200, 1), true},
        {"random, 900 bytes", randomBytes(900, 2), true},
        {"random, 40 bytes: too few for the test valid for their size", randomBytes(40, 3), true},
        {"a config file", "[core]\n\tfilemode = true\n\tbare = false\n[user]\n\tname = Ann\n", false},
        {"JSON", R"({"window":{"width":1280,"height":720},"recent":["a.txt","b.txt"],"theme":"dark"})", false},
        {"source", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n", false},
        {"text, 40 bytes", plainText(40), false},
        {"gzip of text", gzipOf(plainText(600)), false},
        {"a format that says it is encrypted is told by its format", "Salted__" + randomBytes(200, 4), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mayBeShortCiphertext(asBytes(c.bytes)), c.mayBe) << c.name;
    }
}

TEST(ContentVerdict, FormatsThatSayTheyAreEncryptedAtAnySize)
{
    const std::string text = plainText(200);
    // An OpenPGP message for a passphrase: a session-key packet (version 4), then encrypted and
    // integrity-protected data (tag 18), as a passphrase tool writes it.
    const std::string openPgp = std::string("\x8C\x0D\x04\x09\x03\x08", 6) + randomBytes(9, 1) + "\xD2" +
                                std::string(1, static_cast<char>(150)) + "\x01" + randomBytes(149, 2);
    expectVerdicts({
        {"openssl enc", "Salted__" + randomBytes(8 + 208, 3), true, "openssl enc"},
        {"OpenPGP, passphrase", openPgp, true, "OpenPGP"},
        {"OpenPGP, armored", "-----BEGIN PGP MESSAGE-----\n\n" + text, true},
        {"age", "age-encryption.org/v1\n-> X25519 " + text, true, "age"},
        {"a small zip with an encrypted entry", archiveOf("zip", nullptr, {{"n.txt", text}}, "pw"), true, "zip"},
        {"a document that begins with the word Salted", "Salted_ herring, " + text, false},
        {"packet-like bytes without encrypted data", std::string("\x8C\x0D\x04\x09\x03\x08", 6) + text, false},
    });
}

TEST(ContentVerdict, FilesAreReadByDescriptorOrPath)
{
    TempDirectory dir;
    const std::string path = dir.write("cipher.b64", "\n");
    const ContentVerdict missing = judgeContent(dir.path() + "/gone");
    EXPECT_FALSE(missing.encrypted);
    EXPECT_EQ(missing.readError, ENOENT);
    const ContentVerdict empty = judgeContent(path, SizeFloor::none);
    EXPECT_FALSE(empty.encrypted);
    // Beyond the head: a zip's directory at the end of a 5 MiB file is read where it is.
    const std::string big = archiveOf("zip", nullptr, {{"big.txt", plainText(5u << 20)}, {"r", randomBytes(100, 1)}}, nullptr,
                                      "zip:compression=store");
    const std::string bigPath = dir.write("big.zip", big);
    const ContentVerdict verdict = judgeContent(bigPath);
    EXPECT_FALSE(verdict.encrypted) << verdict.reason;
    EXPECT_EQ(verdict.format, "zip");
    EXPECT_EQ(verdict.bytesRead, content_test::maxBytesRead);
    EXPECT_EQ(verdict.length, big.size());
    EXPECT_TRUE(isEncrypted(dir.write("r.zip", archiveOf("zip", nullptr, {{"r", randomBytes(200000, 8)}}))));
}

} // namespace
