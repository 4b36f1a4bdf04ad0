#include "Daemon/content/ContentVerdict.h"

#include "Daemon/content/ContainerDecoding.h"
#include "Daemon/content/EncodedText.h"
#include "Daemon/content/EncryptedFormats.h"
#include "Daemon/content/FormatStructure.h"
#include "Platform/FileReading.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::span<const std::uint8_t>;

struct Judgement {
    bool encrypted = false;
    std::string format;
    std::string reason;
};

std::string sizeText(std::uint64_t bytes)
{
    char text[32];
    if (bytes < 10 * 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 10ull << 20) {
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    }
    return text;
}

std::string joined(std::string_view outer, const std::string& inner)
{
    return inner.empty() ? std::string(outer) : std::string(outer) + " > " + inner;
}

// --- statistics

// The content test's rule itself, without its four-byte image exemption: an image is
// recognised by its structure before the statistics are asked.
bool contentTestRuleHolds(ContentTestResult result)
{
    result.header.reset();
    return looksEncrypted(result);
}

// For random bytes the chi-square statistic has a mean of 255 and a spread of about 23 at any
// length, while entropy and the Monte Carlo estimate need many bytes to settle: n random bytes
// reach an entropy of 7.95 only from about 3.5 KiB on, and the estimate of pi spreads by
// 52 / sqrt(n / 6) percent. So below the content test's reach the chi-square ceiling decides,
// with the Monte Carlo error held to five spreads.
bool sizeValidTestHolds(const ContentTestResult& result, std::size_t length)
{
    if (length < content_verdict::statisticsFloor || result.chisquare.value_or(1e300) > content_test::chiSquareCeiling) {
        return false;
    }
    constexpr std::size_t pointsWorthCounting = 256;
    const double points = static_cast<double>(length / 6);
    if (points < pointsWorthCounting) {
        return true;
    }
    const double spread = 52.27 / std::sqrt(points);
    return result.montecarlo.value_or(100) <= std::max(content_test::monteCarloCeiling, 5 * spread);
}

double chiSquareOf(const std::array<std::uint32_t, 256>& counts, std::size_t length)
{
    const double expected = static_cast<double>(length) / 256;
    double chi = 0;
    for (const std::uint32_t count : counts) {
        const double difference = count - expected;
        chi += difference * difference / expected;
    }
    return chi;
}

// The blocks of the bytes that are random, by the chi-square ceiling over each block.
struct Blocks {
    std::size_t count = 0;
    std::size_t random = 0;
    std::size_t runs = 0; // stretches of consecutive random blocks
    bool headRandom = false;
    std::size_t covered = 0; // bytes in the blocks counted; a shorter rest is not
};

Blocks blocksOf(Bytes bytes)
{
    Blocks blocks;
    bool previousRandom = false;
    // The last block counts from an eighth of a block on: the chi-square of random bytes keeps
    // its mean at any length, and text is far from it even then.
    constexpr std::size_t shortestBlock = content_verdict::blockSize / 8;
    for (std::size_t offset = 0; offset + shortestBlock <= bytes.size(); offset += content_verdict::blockSize) {
        const std::size_t length = std::min(content_verdict::blockSize, bytes.size() - offset);
        std::array<std::uint32_t, 256> counts{};
        for (std::size_t i = 0; i < length; ++i) {
            ++counts[bytes[offset + i]];
        }
        const bool random = chiSquareOf(counts, length) <= content_test::chiSquareCeiling;
        blocks.headRandom = blocks.headRandom || (offset == 0 && random);
        blocks.random += random;
        blocks.runs += random && !previousRandom;
        previousRandom = random;
        ++blocks.count;
        blocks.covered = offset + length;
    }
    return blocks;
}

std::string statisticsText(const ContentTestResult& result)
{
    char text[128];
    std::snprintf(text, sizeof text, "entropy %.3f, chi-square %.0f, pi error %.2f%%", result.entropy.value_or(0),
                  result.chisquare.value_or(0), result.montecarlo.value_or(0));
    return text;
}

Judgement judge(const ContentBytes& bytes, DecodeBudget& budget, const ContentTestResult* knownStatistics);

// Judges what a container or an encoding held, one level down, on a budget of its own for what
// it decodes in turn, taken from what is left for all levels together.
// A member cut short is taken for the first of more bytes, so that a structure running past
// the cut is not mistaken for one that stops.
Judgement judgeHeld(std::span<const std::uint8_t> held, bool cutShort, DecodeBudget& budget)
{
    DecodeBudget inner{std::min<std::size_t>(1u << 20, budget.allLeft), budget.membersLeft, budget.depthLeft - 1, budget.allLeft};
    const std::size_t granted = inner.bytesLeft;
    const Judgement judgement = judge(ContentBytes::inMemory(held, held.size() + (cutShort ? 1 : 0)), inner, nullptr);
    budget.membersLeft = inner.membersLeft;
    budget.allLeft = inner.allLeft - std::min(inner.allLeft, granted - inner.bytesLeft);
    return judgement;
}

// Judges bytes no format accounts for, by their statistics and their blocks.
Judgement judgeByStatistics(const ContentBytes& bytes, DecodeBudget& budget, const ContentTestResult* knownStatistics)
{
    const Bytes head = bytes.head();
    if (head.size() < content_verdict::statisticsFloor) {
        return {false, "", "too few bytes to tell by their statistics"};
    }
    const ContentTestResult statistics = knownStatistics ? *knownStatistics : testBytes(head);
    const bool whole = contentTestRuleHolds(statistics);
    const bool small = !whole && sizeValidTestHolds(statistics, head.size());
    const Blocks blocks = (whole || small) ? Blocks{} : blocksOf(head);
    const bool partial = blocks.headRandom && (blocks.random < blocks.count || blocks.covered < head.size());
    const bool striped = blocks.random >= 3 && blocks.runs >= 3 && blocks.random * 16 >= blocks.count;
    if (!whole && !small && !partial && !striped) {
        return {false, "", "its bytes do not look random (" + statisticsText(statistics) + ")"};
    }
    // A brotli stream has no signature: random-looking bytes that decode are one.
    if (auto decoded = decodeBrotli(bytes, budget)) {
        const Judgement held = judgeHeld(decoded->members.front().bytes, decoded->members.front().cutShort, budget);
        return {held.encrypted, joined("brotli", held.format),
                "decoded " + sizeText(decoded->members.front().bytes.size()) + ": " + held.reason};
    }
    if (whole) {
        return {true, "", "its bytes look random (" + statisticsText(statistics) + ")"};
    }
    if (small) {
        return {true, "", "its bytes look random for their length (" + statisticsText(statistics) + ")"};
    }
    const std::string share = std::to_string(blocks.random) + " of its " + std::to_string(blocks.count) + " blocks of 1 KiB";
    if (partial) {
        return {true, "", "partly encrypted: its first block and " + share + " look random, the rest does not"};
    }
    return {true, "", "striped: " + share + " look random, in " + std::to_string(blocks.runs) + " separate stretches"};
}

Judgement judgeDecoded(const DecodedContainer& decoded, DecodeBudget& budget)
{
    if (decoded.encryptedMember) {
        return {true, decoded.format, "the " + decoded.format + " format marks what it holds as encrypted"};
    }
    std::uint64_t judged = 0;
    std::uint64_t encrypted = 0;
    std::size_t encryptedMembers = 0;
    Judgement example;
    for (const DecodedMember& member : decoded.members) {
        if (member.bytes.empty()) {
            continue;
        }
        const Judgement held = judgeHeld(member.bytes, member.cutShort, budget);
        judged += member.bytes.size();
        if (held.encrypted) {
            encrypted += member.bytes.size();
            ++encryptedMembers;
        }
        if (example.reason.empty() || (held.encrypted && !example.encrypted)) {
            example = held;
        }
    }
    const std::string cut = decoded.cutShort ? " (cut short there)" : "";
    if (judged == 0) {
        return {false, decoded.format, "it holds nothing to judge" + cut};
    }
    const bool isEncrypted = encrypted * 2 >= judged;
    if (decoded.members.size() == 1) {
        return {isEncrypted, joined(decoded.format, example.format), "decoded " + sizeText(judged) + cut + ": " + example.reason};
    }
    std::string reason = "decoded " + sizeText(judged) + " from " + std::to_string(decoded.members.size()) + " members" + cut +
                         ": " + std::to_string(encryptedMembers) + " look encrypted";
    if (encryptedMembers > 0) {
        reason += " (" + sizeText(encrypted) + "); one of them: " + example.reason;
    }
    return {isEncrypted, decoded.format, reason};
}

Judgement judge(const ContentBytes& bytes, DecodeBudget& budget, const ContentTestResult* knownStatistics)
{
    if (bytes.length() == 0) {
        return {false, "", "it is empty"};
    }
    if (const auto format = encryptedFormatOf(bytes)) {
        return {true, std::string(*format), "its header says that it is encrypted"};
    }
    std::string notDecoded;
    if (const auto decoded = decodeContainer(bytes, budget)) {
        if (!decoded->damaged || decoded->encryptedMember) {
            return judgeDecoded(*decoded, budget);
        }
        notDecoded = "it begins like " + decoded->format + " but does not decode; ";
    }
    if (const auto structure = walkFormatStructure(bytes)) {
        if (structure->complete) {
            return {false, std::string(structure->format),
                    structure->cutShort ? "its structure accounts for its bytes, its last part cut short by their end"
                                        : "its structure accounts for its bytes"};
        }
        // A real header in front of other bytes: those bytes are judged.
        const std::uint64_t start = std::max<std::uint64_t>(structure->accounted, 1);
        const std::vector<std::uint8_t> body = bytes.read(start, content_test::maxBytesRead);
        const Judgement rest = judgeByStatistics(ContentBytes::inMemory(body), budget, nullptr);
        return {rest.encrypted, std::string(structure->format),
                "its " + std::string(structure->format) + " structure ends after " + sizeText(start) + "; of the " +
                    sizeText(bytes.length() - start) + " that follow, " + rest.reason};
    }
    if (budget.depthLeft > 0) {
        if (const auto text = decodeEncodedText(bytes, budget.bytesLeft)) {
            const Judgement held = judgeHeld(text->bytes, text->bytes.size() >= budget.bytesLeft, budget);
            return {held.encrypted, joined(text->encoding, held.format),
                    "decoded " + sizeText(text->bytes.size()) + ": " + held.reason};
        }
    }
    Judgement judgement = judgeByStatistics(bytes, budget, knownStatistics);
    judgement.reason = notDecoded + judgement.reason;
    return judgement;
}

// The head of the file read from its start, into a buffer kept by each thread: fresh memory
// the size of the head for every file would cost more than the statistics.
std::vector<std::uint8_t>& headBuffer()
{
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < content_test::maxBytesRead) {
        buffer.resize(content_test::maxBytesRead);
    }
    return buffer;
}

ContentVerdict verdictOf(const ContentBytes& bytes, SizeFloor floor)
{
    ContentVerdict verdict;
    verdict.length = bytes.length();
    verdict.bytesRead = bytes.head().size();
    if (bytes.length() == 0) {
        verdict.reason = "it is empty";
        return verdict; // no statistics: there is nothing to measure
    }
    verdict.statistics = testBytes(bytes.head());
    if (floor == SizeFloor::writerRule && bytes.length() < content_verdict::writerRuleFloor) {
        verdict.reason = "under " + std::to_string(content_verdict::writerRuleFloor) + " bytes, below the writer rule's floor";
        return verdict;
    }
    DecodeBudget budget;
    const Judgement judgement = judge(bytes, budget, &verdict.statistics);
    verdict.encrypted = judgement.encrypted;
    verdict.format = judgement.format;
    verdict.reason = judgement.reason;
    return verdict;
}

} // namespace

ContentVerdict judgeContent(int fd, SizeFloor floor)
{
    const std::optional<std::size_t> length = platform::regularFileLength(fd);
    std::vector<std::uint8_t>& buffer = headBuffer();
    const std::size_t wanted = length ? std::min(*length, content_test::maxBytesRead) : content_test::maxBytesRead;
    // A file whose length is not known (a pipe, a device) is read from its position once.
    const std::int64_t got = platform::readFully(fd, length ? std::optional<std::uint64_t>(0) : std::nullopt, buffer.data(), wanted);
    if (got < 0) {
        ContentVerdict verdict;
        verdict.readError = errno;
        verdict.reason = std::string("it cannot be read (") + std::strerror(verdict.readError) + ")";
        return verdict;
    }
    const Bytes head(buffer.data(), static_cast<std::size_t>(got));
    return verdictOf(length ? ContentBytes::ofFile(fd, *length, head) : ContentBytes::inMemory(head), floor);
}

ContentVerdict judgeContent(const std::string& path, SizeFloor floor)
{
    const int fd = platform::openForReading(path);
    if (fd < 0) {
        ContentVerdict verdict;
        verdict.readError = errno;
        verdict.reason = std::string("it cannot be opened (") + std::strerror(verdict.readError) + ")";
        return verdict;
    }
    ContentVerdict verdict = judgeContent(fd, floor);
    platform::closeFile(fd);
    return verdict;
}

ContentVerdict judgeBytes(std::span<const std::uint8_t> bytes, SizeFloor floor)
{
    return verdictOf(ContentBytes::inMemory(bytes.first(std::min(bytes.size(), content_test::maxBytesRead))), floor);
}

bool mayBeShortCiphertext(std::span<const std::uint8_t> bytes)
{
    const ContentVerdict verdict = judgeBytes(bytes, SizeFloor::none);
    if (!verdict.format.empty() || bytes.empty()) {
        return false;
    }
    return verdict.encrypted || (bytes.size() < content_verdict::statisticsFloor &&
                                 verdict.statistics.chisquare.value_or(1e300) <= content_test::chiSquareCeiling);
}

bool lookRandomTogether(std::span<const std::uint8_t> bytes)
{
    const ContentTestResult statistics = testBytes(bytes);
    return contentTestRuleHolds(statistics) || sizeValidTestHolds(statistics, bytes.size());
}

bool isEncrypted(const std::string& path)
{
    return judgeContent(path).encrypted;
}

bool isEncrypted(int fd)
{
    return judgeContent(fd).encrypted;
}
