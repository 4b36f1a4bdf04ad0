#include "Daemon/content/ContainerDecoding.h"

#include <archive.h>
#include <archive_entry.h>
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

using Bytes = std::span<const std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A fail-safe for a pathological archive: decoding the budget normally takes milliseconds.
constexpr std::chrono::seconds decodeTimeLimit{2};
// Read through the library in pieces of this size.
constexpr std::size_t readPieceSize = 64 * 1024;
// Input a decoder may read, in all: the budget's output comes from far less in any real file.
constexpr std::uint64_t inputLimit = 64ull << 20;

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool startsWith(Bytes head, std::string_view prefix)
{
    return head.size() >= prefix.size() && std::memcmp(head.data(), prefix.data(), prefix.size()) == 0;
}

// --- libarchive, reading the bytes through callbacks (with seeking, for zip and 7z, whose
// directories are at the end).

struct ArchiveInput {
    const ContentBytes* bytes;
    std::uint64_t offset = 0;
    std::uint64_t readInAll = 0;
    bool reachedEnd = false;
    Clock::time_point deadline;
    bool timedOut = false;
    std::array<std::uint8_t, readPieceSize> piece;
};

la_ssize_t readArchive(struct archive* archive, void* context, const void** buffer)
{
    auto& input = *static_cast<ArchiveInput*>(context);
    if (Clock::now() > input.deadline || input.readInAll > inputLimit) {
        input.timedOut = true;
        archive_set_error(archive, ETIMEDOUT, "decoding takes too long");
        return -1;
    }
    const std::int64_t got = input.bytes->read(input.offset, input.piece.data(), input.piece.size());
    if (got < 0) {
        archive_set_error(archive, EIO, "read failed");
        return -1;
    }
    input.offset += static_cast<std::uint64_t>(got);
    input.readInAll += static_cast<std::uint64_t>(got);
    input.reachedEnd = input.reachedEnd || input.offset >= input.bytes->length();
    *buffer = input.piece.data();
    return got;
}

la_int64_t seekArchive(struct archive*, void* context, la_int64_t offset, int whence)
{
    auto& input = *static_cast<ArchiveInput*>(context);
    const auto length = static_cast<la_int64_t>(input.bytes->length());
    const la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(input.offset) : length;
    const la_int64_t target = base + offset;
    if (target < 0 || target > length) {
        return ARCHIVE_FATAL;
    }
    input.offset = static_cast<std::uint64_t>(target);
    return target;
}

la_int64_t skipArchive(struct archive*, void* context, la_int64_t request)
{
    auto& input = *static_cast<ArchiveInput*>(context);
    const auto left = static_cast<la_int64_t>(input.bytes->length() - std::min(input.offset, input.bytes->length()));
    const la_int64_t skipped = std::clamp<la_int64_t>(request, 0, left);
    input.offset += static_cast<std::uint64_t>(skipped);
    return skipped;
}

std::string archiveFormatName(int code)
{
    switch (code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: return "zip";
    case ARCHIVE_FORMAT_7ZIP: return "7z";
    case ARCHIVE_FORMAT_AR: return "ar";
    case ARCHIVE_FORMAT_TAR: return "tar";
    case ARCHIVE_FORMAT_CPIO: return "cpio";
    case ARCHIVE_FORMAT_ISO9660: return "ISO 9660";
    case ARCHIVE_FORMAT_RAR: return "rar";
    case ARCHIVE_FORMAT_RAR_V5: return "rar";
    case ARCHIVE_FORMAT_CAB: return "cab";
    default: return "";
    }
}

// Only what the library decodes itself: a filter it would hand to an outside program (its
// answer is then a warning) is never enabled, so no input can start one.
bool enableReaders(struct archive* archive, bool streamOnly)
{
    using Enable = int (*)(struct archive*);
    static constexpr Enable filters[] = {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                                         archive_read_support_filter_xz, archive_read_support_filter_lzma,
                                         archive_read_support_filter_zstd, archive_read_support_filter_lz4,
                                         archive_read_support_filter_compress};
    static constexpr Enable formats[] = {archive_read_support_format_zip, archive_read_support_format_7zip,
                                         archive_read_support_format_ar, archive_read_support_format_tar,
                                         archive_read_support_format_cpio, archive_read_support_format_iso9660,
                                         archive_read_support_format_rar, archive_read_support_format_rar5,
                                         archive_read_support_format_cab, archive_read_support_format_raw};
    for (const Enable enable : filters) {
        if (enable(archive) != ARCHIVE_OK) {
            return false;
        }
    }
    if (streamOnly) {
        return archive_read_support_format_raw(archive) == ARCHIVE_OK;
    }
    for (const Enable enable : formats) {
        if (enable(archive) != ARCHIVE_OK) {
            return false;
        }
    }
    return true;
}

// The signatures that send bytes to the library; anything else would be its raw format, that
// is nothing known.
bool looksLikeArchive(Bytes head)
{
    static constexpr std::string_view signatures[] = {
        "\x1F\x8B", "BZh", "\xFD" "7zXZ", "\x28\xB5\x2F\xFD", "\x04\x22\x4D\x18", "\x02\x21\x4C\x18", "\x1F\x9D",
        "PK\x03\x04", "PK\x05\x06", "7z\xBC\xAF\x27\x1C", "!<arch>\n", "070707", "070701", "070702", "Rar!\x1A\x07", "MSCF",
    };
    for (const std::string_view signature : signatures) {
        if (startsWith(head, signature)) {
            return true;
        }
    }
    // lzma-alone: properties byte 0x5D, a dictionary size of a power of two.
    if (head.size() >= 13 && head[0] == 0x5D && head[1] == 0 && head[2] == 0 && head[3] <= 0x10 && head[4] == 0) {
        return true;
    }
    if (head.size() >= 262 && std::memcmp(head.data() + 257, "ustar", 5) == 0) {
        return true;
    }
    return head.size() >= 0x8006 && std::memcmp(head.data() + 0x8001, "CD001", 5) == 0;
}

std::optional<DecodedContainer> decodeArchive(const ContentBytes& bytes, DecodeBudget& budget, bool streamOnly = false)
{
    std::unique_ptr<struct archive, int (*)(struct archive*)> archive(archive_read_new(), archive_read_free);
    if (!archive || !enableReaders(archive.get(), streamOnly)) {
        return std::nullopt;
    }
    auto input = std::make_unique<ArchiveInput>();
    input->bytes = &bytes;
    input->deadline = Clock::now() + decodeTimeLimit;
    archive_read_set_callback_data(archive.get(), input.get());
    archive_read_set_read_callback(archive.get(), readArchive);
    archive_read_set_seek_callback(archive.get(), seekArchive);
    archive_read_set_skip_callback(archive.get(), skipArchive);
    if (archive_read_open1(archive.get()) != ARCHIVE_OK) {
        return std::nullopt;
    }
    DecodedContainer decoded;
    struct archive_entry* entry = nullptr;
    for (bool first = true;; first = false) {
        const int status = archive_read_next_header(archive.get(), &entry);
        if (first) {
            std::string filters;
            for (int i = archive_filter_count(archive.get()) - 1; i >= 0; --i) {
                if (archive_filter_code(archive.get(), i) != ARCHIVE_FILTER_NONE) {
                    filters += std::string(filters.empty() ? "" : ".") + archive_filter_name(archive.get(), i);
                }
            }
            const std::string format = archiveFormatName(archive_format(archive.get()));
            if (format.empty() && filters.empty()) {
                return std::nullopt; // the raw format over plain bytes: nothing known
            }
            decoded.format = format.empty() ? filters : filters.empty() ? format : format + "." + filters;
        }
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (archive_read_has_encrypted_entries(archive.get()) > 0 || (entry && archive_entry_is_encrypted(entry))) {
            decoded.encryptedMember = true;
            break;
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            if (first && !input->reachedEnd) {
                return std::nullopt;
            }
            decoded.damaged = !input->reachedEnd && !input->timedOut;
            decoded.cutShort = input->timedOut;
            break;
        }
        if (budget.membersLeft == 0 || budget.bytesLeft == 0) {
            decoded.cutShort = true;
            break;
        }
        --budget.membersLeft;
        // The one stream of a compressed file has no type of its own.
        if (archive_entry_filetype(entry) != AE_IFREG && archive_entry_filetype(entry) != 0) {
            continue;
        }
        DecodedMember member{archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "", {}};
        bool memberCut = false;
        for (;;) {
            std::uint8_t piece[16384];
            const std::size_t wanted = std::min(sizeof piece, budget.bytesLeft);
            if (wanted == 0) {
                memberCut = true;
                break;
            }
            const la_ssize_t got = archive_read_data(archive.get(), piece, wanted);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                if (archive_read_has_encrypted_entries(archive.get()) > 0 || archive_entry_is_encrypted(entry)) {
                    decoded.encryptedMember = true;
                } else {
                    decoded.damaged = !input->reachedEnd && !input->timedOut;
                    decoded.cutShort = input->timedOut;
                }
                memberCut = true;
                break;
            }
            member.bytes.insert(member.bytes.end(), piece, piece + got);
            budget.bytesLeft -= static_cast<std::size_t>(got);
        }
        member.cutShort = memberCut;
        decoded.members.push_back(std::move(member));
        if (memberCut) {
            // Going on would decode the rest of the member only to skip it.
            decoded.cutShort = decoded.cutShort || (!decoded.damaged && !decoded.encryptedMember);
            break;
        }
    }
    if (decoded.members.empty() && decoded.damaged) {
        return std::nullopt; // the bytes only begin like the format
    }
    // A compressed stream of zero blocks reads as an empty tar archive; what follows the zeros
    // is only seen as the one stream it is.
    if (!streamOnly && decoded.members.empty() && !decoded.encryptedMember && decoded.format.starts_with("tar.")) {
        return decodeArchive(bytes, budget, true);
    }
    return decoded;
}

// --- zlib streams: a git object, the tables of a WOFF font, the objects of a git pack.

// Inflates a zlib stream from data into out (at most limit bytes); how many input bytes it
// took, or none on bad data.
struct Inflated {
    std::size_t consumed = 0;
    bool ended = false; // the stream's end was reached
};

std::optional<Inflated> inflateInto(Bytes data, std::vector<std::uint8_t>& out, std::size_t limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return std::nullopt;
    }
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), 0x7FFFFFFF));
    int status = Z_OK;
    while (status == Z_OK && out.size() < limit) {
        std::uint8_t piece[16384];
        stream.next_out = piece;
        stream.avail_out = static_cast<uInt>(std::min(sizeof piece, limit - out.size()));
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), piece, stream.next_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            status = Z_OK;
            break; // the input ends inside the stream
        }
    }
    const std::size_t consumed = data.size() - stream.avail_in;
    inflateEnd(&stream);
    if (status != Z_OK && status != Z_STREAM_END) {
        return std::nullopt;
    }
    return Inflated{consumed, status == Z_STREAM_END};
}

std::optional<DecodedContainer> decodeZlibStream(const ContentBytes& bytes, DecodeBudget& budget)
{
    DecodedContainer decoded{"zlib", {{"", {}}}, false, false, false};
    const auto inflated = inflateInto(bytes.head(), decoded.members.front().bytes, budget.bytesLeft);
    if (!inflated || decoded.members.front().bytes.empty()) {
        return std::nullopt;
    }
    budget.bytesLeft -= decoded.members.front().bytes.size();
    decoded.cutShort = !inflated->ended && budget.bytesLeft == 0;
    decoded.members.front().cutShort = decoded.cutShort;
    return decoded;
}

std::optional<DecodedContainer> decodeGitPack(const ContentBytes& bytes, DecodeBudget& budget)
{
    const Bytes head = bytes.head();
    const std::uint32_t version = bigEndian32(head.data() + 4);
    if (version != 2 && version != 3) {
        return std::nullopt;
    }
    DecodedContainer decoded{"git pack", {}, false, false, false};
    std::size_t offset = 12;
    for (std::uint32_t left = bigEndian32(head.data() + 8); left > 0 && offset < head.size(); --left) {
        if (budget.bytesLeft == 0 || budget.membersLeft == 0) {
            decoded.cutShort = true;
            break;
        }
        const int type = (head[offset] >> 4) & 7;
        while (offset < head.size() && (head[offset++] & 0x80)) {
        }
        if (type == 6) { // the delta's base, as a distance back
            while (offset < head.size() && (head[offset++] & 0x80)) {
            }
        } else if (type == 7) { // the delta's base, by name
            offset += 20;
        } else if (type == 0 || type == 5) {
            decoded.damaged = true;
            break;
        }
        if (offset >= head.size()) {
            break;
        }
        DecodedMember member;
        const auto inflated = inflateInto(head.subspan(offset), member.bytes, budget.bytesLeft);
        if (!inflated) {
            decoded.damaged = true;
            break;
        }
        --budget.membersLeft;
        budget.bytesLeft -= member.bytes.size();
        offset += inflated->consumed;
        member.cutShort = !inflated->ended && budget.bytesLeft == 0;
        decoded.members.push_back(std::move(member));
        if (!inflated->ended) {
            decoded.cutShort = budget.bytesLeft == 0;
            break;
        }
    }
    if (decoded.members.empty()) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<DecodedContainer> decodeWoff(const ContentBytes& bytes, DecodeBudget& budget)
{
    const Bytes head = bytes.head();
    const std::size_t tables = (std::size_t{head[12]} << 8) | head[13];
    if (tables == 0 || 44 + tables * 20 > head.size()) {
        return std::nullopt;
    }
    DecodedContainer decoded{"WOFF", {}, false, false, false};
    for (std::size_t i = 0; i < tables && budget.bytesLeft > 0; ++i) {
        const std::uint8_t* entry = head.data() + 44 + i * 20;
        const std::uint64_t offset = bigEndian32(entry + 4);
        const std::uint32_t compressed = bigEndian32(entry + 8);
        const std::uint32_t original = bigEndian32(entry + 12);
        if (offset + compressed > bytes.length() || compressed > original) {
            decoded.damaged = true;
            break;
        }
        DecodedMember member{std::string(reinterpret_cast<const char*>(entry), 4), {}};
        const std::vector<std::uint8_t> table = bytes.read(offset, std::min<std::size_t>(compressed, 4u << 20));
        if (compressed == original) {
            member.bytes.assign(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(std::min(table.size(), budget.bytesLeft)));
        } else if (!inflateInto(table, member.bytes, std::min<std::size_t>(original, budget.bytesLeft))) {
            decoded.damaged = true;
            break;
        }
        budget.bytesLeft -= member.bytes.size();
        member.cutShort = member.bytes.size() < original;
        decoded.members.push_back(std::move(member));
    }
    if (decoded.members.empty()) {
        return std::nullopt;
    }
    decoded.cutShort = budget.bytesLeft == 0;
    return decoded;
}

// --- brotli: WOFF2 fonts, and bare streams.

std::optional<std::vector<std::uint8_t>> brotliDecode(Bytes data, std::size_t limit, bool mustEnd, bool& cut)
{
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::size_t availableIn = data.size();
    const std::uint8_t* nextIn = data.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < limit) {
        std::uint8_t piece[16384];
        std::size_t availableOut = std::min(sizeof piece, limit - out.size());
        std::uint8_t* nextOut = piece;
        result = BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        out.insert(out.end(), piece, nextOut);
    }
    cut = result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && availableIn == 0;
    const bool fine = whole || cut || (!mustEnd && result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT);
    if (!fine || out.empty()) {
        return std::nullopt;
    }
    return out;
}

// A WOFF2 number: up to five bytes of seven bits, most significant first.
std::optional<std::uint32_t> base128(Bytes head, std::size_t& offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 5 && offset < head.size(); ++i) {
        const std::uint8_t byte = head[offset++];
        if ((i == 0 && byte == 0x80) || (value & 0xFE000000u)) {
            return std::nullopt;
        }
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<DecodedContainer> decodeWoff2(const ContentBytes& bytes, DecodeBudget& budget)
{
    const Bytes head = bytes.head();
    if (head.size() < 48 || std::memcmp(head.data() + 4, "ttcf", 4) == 0) {
        return std::nullopt;
    }
    const std::size_t tables = (std::size_t{head[12]} << 8) | head[13];
    const std::uint32_t compressedSize = bigEndian32(head.data() + 20);
    std::size_t offset = 48;
    for (std::size_t i = 0; i < tables; ++i) {
        if (offset >= head.size()) {
            return std::nullopt;
        }
        const std::uint8_t flags = head[offset++];
        const int tagIndex = flags & 0x3F;
        const int transform = flags >> 6;
        if (tagIndex == 0x3F) {
            offset += 4;
        }
        if (!base128(head, offset)) {
            return std::nullopt;
        }
        const bool transformed = (tagIndex == 10 || tagIndex == 11) ? transform == 0 : transform != 0;
        if (transformed && !base128(head, offset)) {
            return std::nullopt;
        }
    }
    if (offset + compressedSize > bytes.length()) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> stream = bytes.read(offset, compressedSize);
    bool cut = false;
    auto out = brotliDecode(stream, budget.bytesLeft, true, cut);
    if (!out) {
        return DecodedContainer{"WOFF2", {}, false, true, false};
    }
    budget.bytesLeft -= out->size();
    return DecodedContainer{"WOFF2", {{"", std::move(*out), cut}}, false, false, cut};
}

} // namespace

std::optional<DecodedContainer> decodeContainer(const ContentBytes& bytes, DecodeBudget& budget)
{
    const Bytes head = bytes.head();
    if (head.size() < 8 || budget.depthLeft <= 0) {
        return std::nullopt;
    }
    if (startsWith(head, "wOF2")) {
        return decodeWoff2(bytes, budget);
    }
    if (startsWith(head, "wOFF") && head.size() >= 44) {
        return decodeWoff(bytes, budget);
    }
    if (startsWith(head, "PACK") && head.size() >= 12) {
        return decodeGitPack(bytes, budget);
    }
    // A zlib header: deflate, a window of at most 32 KiB, a check value that divides by 31.
    if ((head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0 && !(head[1] & 0x20)) {
        if (auto decoded = decodeZlibStream(bytes, budget)) {
            return decoded;
        }
    }
    if (looksLikeArchive(head)) {
        return decodeArchive(bytes, budget);
    }
    return std::nullopt;
}

std::optional<DecodedContainer> decodeBrotli(const ContentBytes& bytes, DecodeBudget& budget)
{
    if (budget.depthLeft <= 0 || bytes.length() < 8) {
        return std::nullopt;
    }
    // Bytes of a file beyond the head are no part of the test: a stream that is fine to the end
    // of the head is taken as one.
    bool cut = false;
    auto out = brotliDecode(bytes.head(), budget.bytesLeft, bytes.wholeInHead(), cut);
    if (!out) {
        return std::nullopt;
    }
    budget.bytesLeft -= out->size();
    return DecodedContainer{"brotli", {{"", std::move(*out), cut}}, false, false, cut};
}
