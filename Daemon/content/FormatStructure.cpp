#include "Daemon/content/FormatStructure.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

namespace {

using Bytes = std::span<const std::uint8_t>;

// How far a walk reads through a file beyond the bytes in memory: box and element headers
// only, a few bytes each.
constexpr int maxRecordsWalked = 100000;

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t littleEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool startsWith(Bytes head, std::string_view prefix)
{
    return head.size() >= prefix.size() && std::memcmp(head.data(), prefix.data(), prefix.size()) == 0;
}

bool isFourCharacterCode(const std::uint8_t* p)
{
    return std::all_of(p, p + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

FormatStructure finished(std::string_view format, std::uint64_t accounted, bool complete)
{
    return {format, accounted, complete};
}

// Whether bytes fed in pieces are a zlib stream: inflated into a scratch buffer, up to a bound
// (a stream that inflates without error to 1 MiB counts as one); a stream that ends early, as
// one cut by the read limit does, is no error.
class ZlibCheck {
public:
    ZlibCheck() { ready_ = inflateInit(&stream_) == Z_OK; }
    ~ZlibCheck()
    {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }
    ZlibCheck(const ZlibCheck&) = delete;
    ZlibCheck& operator=(const ZlibCheck&) = delete;

    bool feed(Bytes data)
    {
        if (!ready_ || failed_) {
            return ready_ && !failed_;
        }
        stream_.next_in = const_cast<Bytef*>(data.data());
        stream_.avail_in = static_cast<uInt>(data.size());
        while (stream_.avail_in > 0 && !ended_ && stream_.total_out < checkedOutput) {
            std::uint8_t sink[16384];
            stream_.next_out = sink;
            stream_.avail_out = sizeof sink;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            ended_ = status == Z_STREAM_END;
            if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && stream_.avail_in == 0)) {
                failed_ = true;
            }
            if (failed_) {
                break;
            }
        }
        return !failed_;
    }

private:
    static constexpr uLong checkedOutput = 1u << 20;
    z_stream stream_{};
    bool ready_ = false;
    bool failed_ = false;
    bool ended_ = false;
};

// PNG: chunks of length, type, data and CRC-32 to IEND; the CRC is checked, and the image
// data must inflate, where the chunks are in memory.
FormatStructure walkPng(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    std::uint64_t offset = 8;
    ZlibCheck imageData;
    for (int records = 0; records < maxRecordsWalked; ++records) {
        std::uint8_t header[8];
        if (bytes.read(offset, header, 8) != 8) {
            return finished("PNG", offset, false);
        }
        const std::uint32_t length = bigEndian32(header);
        const bool letters = std::all_of(header + 4, header + 8, [](std::uint8_t c) { return std::isalpha(c); });
        if (length > 0x7FFFFFFF || !letters || offset + 12 + length > bytes.length()) {
            return finished("PNG", offset, false);
        }
        if (offset + 12 + length <= head.size()) {
            const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, head.data() + offset + 4, length + 4));
            if (crc != bigEndian32(head.data() + offset + 8 + length)) {
                return finished("PNG", offset, false);
            }
            if (std::memcmp(header + 4, "IDAT", 4) == 0 && !imageData.feed(head.subspan(offset + 8, length))) {
                return finished("PNG", offset, false);
            }
        }
        offset += 12 + length;
        if (std::memcmp(header + 4, "IEND", 4) == 0) {
            return finished("PNG", offset, offset == bytes.length());
        }
    }
    return finished("PNG", offset, true);
}

// JPEG: the marker segments, and in each scan the byte stuffing (a 0xFF in entropy-coded data
// is followed by 0, a restart marker or the marker that ends the scan) up to EOI.
FormatStructure walkJpeg(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    std::size_t offset = 2;
    while (offset + 1 < head.size()) {
        if (head[offset] != 0xFF) {
            return finished("JPEG", offset, false);
        }
        const std::uint8_t marker = head[offset + 1];
        if (marker == 0xFF) { // fill byte
            ++offset;
            continue;
        }
        if (marker == 0xD9) {
            return finished("JPEG", offset + 2, offset + 2 == bytes.length());
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            return finished("JPEG", offset, false); // no segment begins with these
        }
        if (offset + 4 > head.size()) {
            break;
        }
        const std::size_t length = (std::size_t{head[offset + 2]} << 8) | head[offset + 3];
        if (length < 2) {
            return finished("JPEG", offset, false);
        }
        std::size_t next = offset + 2 + length;
        if (next > bytes.length()) {
            return finished("JPEG", offset, false);
        }
        if (marker == 0xDA) {
            // Entropy-coded data: find the marker that ends it.
            std::size_t at = next;
            for (;;) {
                const void* found = at < head.size() ? std::memchr(head.data() + at, 0xFF, head.size() - at) : nullptr;
                if (!found) {
                    return finished("JPEG", head.size(), head.size() < bytes.length());
                }
                at = static_cast<const std::uint8_t*>(found) - head.data();
                if (at + 1 >= head.size()) {
                    return finished("JPEG", head.size(), head.size() < bytes.length());
                }
                const std::uint8_t after = head[at + 1];
                if (after == 0x00 || (after >= 0xD0 && after <= 0xD7)) {
                    at += 2;
                    continue;
                }
                if (after == 0xFF) {
                    ++at;
                    continue;
                }
                // What may follow a scan: another scan or its tables, comments, application
                // data, or the end.
                const bool endsScan = after == 0xD9 || after == 0xDA || after == 0xC4 || after == 0xDB ||
                                      after == 0xDD || after == 0xFE || (after >= 0xE0 && after <= 0xEF) ||
                                      (after >= 0xC0 && after <= 0xCF && after != 0xC8);
                if (!endsScan) {
                    return finished("JPEG", at, false);
                }
                break;
            }
            next = at;
        }
        offset = next;
    }
    return finished("JPEG", offset, offset >= head.size() && head.size() < bytes.length());
}

// GIF: screen descriptor, colour tables, then extension and image blocks of length-prefixed
// sub-blocks to the trailer.
FormatStructure walkGif(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    if (head.size() < 13) {
        return finished("GIF", 0, false);
    }
    std::size_t offset = 13;
    if (head[10] & 0x80) {
        offset += 3u << ((head[10] & 7) + 1);
    }
    auto skipSubBlocks = [&](std::size_t at) -> std::optional<std::size_t> {
        while (at < head.size()) {
            const std::size_t length = head[at];
            at += 1 + length;
            if (length == 0) {
                return at;
            }
        }
        return std::nullopt;
    };
    while (offset < head.size()) {
        const std::uint8_t block = head[offset];
        std::optional<std::size_t> next;
        if (block == 0x3B) {
            return finished("GIF", offset + 1, offset + 1 == bytes.length());
        } else if (block == 0x21 && offset + 2 < head.size()) {
            next = skipSubBlocks(offset + 2);
        } else if (block == 0x2C && offset + 10 < head.size()) {
            std::size_t at = offset + 10;
            if (head[offset + 9] & 0x80) {
                at += 3u << ((head[offset + 9] & 7) + 1);
            }
            if (at < head.size() && (head[at] < 2 || head[at] > 12)) {
                return finished("GIF", offset, false); // no such LZW code size
            }
            next = skipSubBlocks(at + 1);
        } else if (offset + 2 < head.size()) {
            return finished("GIF", offset, false);
        }
        if (!next) {
            return finished("GIF", head.size(), head.size() < bytes.length());
        }
        offset = *next;
    }
    return finished("GIF", offset, head.size() < bytes.length());
}

// TIFF: the chain of image file directories, each entry of a known type, the strips or tiles
// they name inside the file.
FormatStructure walkTiff(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    const bool little = head[0] == 'I';
    auto u16 = [&](const std::uint8_t* p) { return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; };
    auto u32 = [&](const std::uint8_t* p) { return little ? littleEndian32(p) : bigEndian32(p); };
    std::uint64_t ifd = u32(head.data() + 4);
    std::uint64_t accounted = 8;
    for (int directories = 0; ifd != 0 && directories < 64; ++directories) {
        std::uint8_t countBytes[2];
        if (ifd < 8 || bytes.read(ifd, countBytes, 2) != 2) {
            return finished("TIFF", accounted, false);
        }
        const std::size_t count = u16(countBytes);
        const std::vector<std::uint8_t> entries = bytes.read(ifd + 2, count * 12 + 4);
        if (count == 0 || count > 1000 || entries.size() != count * 12 + 4) {
            return finished("TIFF", accounted, false);
        }
        int previousTag = -1;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = entries.data() + i * 12;
            const int tag = u16(entry);
            const int type = u16(entry + 2);
            if (tag <= previousTag || type < 1 || type > 18) {
                return finished("TIFF", accounted, false);
            }
            previousTag = tag;
            // StripOffsets and TileOffsets with one value: the data must lie in the file.
            const std::uint32_t count32 = u32(entry + 4);
            if ((tag == 273 || tag == 324) && count32 == 1 && (type == 4 || type == 3)) {
                const std::uint64_t at = type == 4 ? u32(entry + 8) : u16(entry + 8);
                if (at >= bytes.length()) {
                    return finished("TIFF", accounted, false);
                }
            }
        }
        accounted = std::max<std::uint64_t>(accounted, ifd + 2 + count * 12 + 4);
        ifd = u32(entries.data() + count * 12);
        if (ifd >= bytes.length()) {
            return finished("TIFF", accounted, false);
        }
    }
    return finished("TIFF", bytes.length(), true);
}

// ISO base media (MP4, MOV, HEIF, AVIF, 3GP): top-level boxes of length and type that add up
// to the file, one of them describing the media.
FormatStructure walkIsoMedia(const ContentBytes& bytes)
{
    std::uint64_t offset = 0;
    bool typed = false; // the file's type came first
    bool described = false;
    for (int records = 0; records < maxRecordsWalked && offset < bytes.length(); ++records) {
        std::uint8_t header[16];
        if (bytes.read(offset, header, 16) < 8) {
            return finished("ISO media", offset, false);
        }
        std::uint64_t size = bigEndian32(header);
        if (size == 1) {
            if (bytes.read(offset, header, 16) != 16) {
                return finished("ISO media", offset, false);
            }
            size = (std::uint64_t{bigEndian32(header + 8)} << 32) | bigEndian32(header + 12);
        } else if (size == 0) {
            size = bytes.length() - offset;
        }
        if (size < 8 || !isFourCharacterCode(header + 4)) {
            return finished("ISO media", offset, false);
        }
        const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
        if (size > bytes.length() - offset) {
            // Media data cut short by the end of the bytes, after the file's type: a file still
            // being written (its description comes at its end), a download cut, a member
            // decoded in part. Anything else running past the end is not this format.
            const bool cutShortMedia = type == "mdat" && typed;
            return {"ISO media", cutShortMedia ? bytes.length() : offset, cutShortMedia, cutShortMedia};
        }
        typed = typed || (offset == 0 && type == "ftyp");
        described = described || type == "moov" || type == "meta" || type == "moof";
        offset += size;
    }
    return finished("ISO media", offset, described && offset == bytes.length());
}

// Matroska and WebM: EBML elements of variable-length identifier and size; at the segment's
// and a cluster's level only the elements those levels hold.
struct Ebml {
    const ContentBytes& bytes;

    // A variable-length integer at offset: its value (the marker bit kept for identifiers) and
    // its length; none when the first byte has no marker.
    std::optional<std::pair<std::uint64_t, int>> number(std::uint64_t offset, bool keepMarker, int longest) const
    {
        std::uint8_t raw[8];
        if (bytes.read(offset, raw, 1) != 1 || raw[0] == 0) {
            return std::nullopt;
        }
        const int length = __builtin_clz(raw[0]) - 24 + 1;
        if (length > longest || bytes.read(offset, raw, length) != length) {
            return std::nullopt;
        }
        std::uint64_t value = keepMarker ? raw[0] : raw[0] & (0xFF >> length);
        for (int i = 1; i < length; ++i) {
            value = (value << 8) | raw[i];
        }
        return std::pair{value, length};
    }

    static bool allOnes(std::uint64_t value, int length) { return value == (std::uint64_t{1} << (7 * length)) - 1; }
};

FormatStructure walkMatroska(const ContentBytes& bytes)
{
    static constexpr std::uint32_t segmentChildren[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1F43B675, 0x1C53BB6B,
                                                        0x1254C367, 0x1043A770, 0x1941A469, 0xEC, 0xBF};
    static constexpr std::uint32_t clusterChildren[] = {0xE7, 0xA3, 0xA0, 0xA7, 0xAB, 0xEC, 0xBF, 0x5854};
    auto isOneOf = [](std::uint64_t id, std::span<const std::uint32_t> ids) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    const Ebml ebml{bytes};
    std::uint64_t offset = 0;
    // The EBML header, then a segment.
    enum class Level { top, segment, cluster } level = Level::top;
    for (int records = 0; records < maxRecordsWalked && offset < bytes.length(); ++records) {
        const auto id = ebml.number(offset, true, 4);
        const auto size = id ? ebml.number(offset + id->second, false, 8) : std::nullopt;
        if (!id || !size) {
            return finished("Matroska", offset, false);
        }
        const bool unknownSize = Ebml::allOnes(size->first, size->second);
        const std::uint64_t body = offset + id->second + size->second;
        if (level == Level::cluster && !isOneOf(id->first, clusterChildren)) {
            level = Level::segment; // an unknown-size cluster ends where the next element begins
        }
        const bool known = level == Level::top ? (id->first == 0x1A45DFA3 || id->first == 0x18538067 || id->first == 0xEC)
                           : level == Level::segment ? isOneOf(id->first, segmentChildren)
                                                     : true;
        if (!known) {
            return finished("Matroska", offset, false);
        }
        if (!unknownSize && size->first > bytes.length() - std::min(body, bytes.length()) && id->first != 0x18538067) {
            // An element of the segment cut short by the end of the bytes (a file still being
            // written, a download cut, a member decoded in part) accounts for what there is.
            const bool inSegment = level != Level::top;
            return {"Matroska", inSegment ? bytes.length() : offset, inSegment, inSegment};
        }
        if (id->first == 0x18538067) {
            level = Level::segment;
            offset = body; // into the segment
        } else if (id->first == 0x1F43B675 && unknownSize) {
            level = Level::cluster;
            offset = body;
        } else if (unknownSize) {
            return finished("Matroska", offset, false);
        } else {
            offset = body + size->first;
        }
    }
    return finished("Matroska", offset, offset >= bytes.length());
}

// RIFF (WAVE, WebP, AVI): chunks of type, little-endian length and data, padded to even.
FormatStructure walkRiff(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    if (head.size() < 12 || !isFourCharacterCode(head.data() + 8)) {
        return finished("RIFF", 0, false);
    }
    const std::uint64_t end = std::min<std::uint64_t>(bytes.length(), 8 + std::uint64_t{littleEndian32(head.data() + 4)});
    std::uint64_t offset = 12;
    for (int records = 0; records < maxRecordsWalked && offset + 8 <= end; ++records) {
        std::uint8_t header[8];
        if (bytes.read(offset, header, 8) != 8 || !isFourCharacterCode(header)) {
            return finished("RIFF", offset, false);
        }
        const std::uint64_t size = littleEndian32(header + 4);
        if (offset + 8 + size > end) {
            return finished("RIFF", offset, false);
        }
        offset += 8 + size + (size & 1);
    }
    offset = std::min(offset, end);
    return finished("RIFF", offset, offset == bytes.length());
}

// Ogg: pages with their CRC-32 (polynomial 0x04C11DB7, not reflected).
std::uint32_t oggCrc(const std::uint8_t* data, std::size_t length)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            }
            entries[i] = r;
        }
        return entries;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : data[i]; // the CRC field counts as zero
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

FormatStructure walkOgg(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    std::size_t offset = 0;
    while (offset + 27 <= head.size()) {
        const std::uint8_t* page = head.data() + offset;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) {
            return finished("Ogg", offset, false);
        }
        const std::size_t segments = page[26];
        if (offset + 27 + segments > head.size()) {
            break;
        }
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            length += page[27 + i];
        }
        if (offset + length > head.size()) {
            break;
        }
        if (oggCrc(page, length) != littleEndian32(page + 22)) {
            return finished("Ogg", offset, false);
        }
        offset += length;
    }
    return finished("Ogg", offset, offset == bytes.length() || (offset + 65307 >= head.size() && head.size() < bytes.length()));
}

// MPEG audio: an optional ID3v2 tag, then frames whose headers give their lengths.
std::optional<std::size_t> mpegFrameLength(const std::uint8_t* p)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version = (p[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer = (p[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    static constexpr int bitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int rates[3] = {44100, 48000, 32000};
    const int layerIndex = 3 - layer; // 0: I, 1: II, 2: III
    const int bitrate = bitrates[version == 3 ? 0 : 1][layerIndex][bitrateIndex] * 1000;
    const int rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    if (layerIndex == 0) {
        return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
    }
    const int perFrame = (layerIndex == 2 && version != 3) ? 72 : 144;
    return static_cast<std::size_t>(perFrame * bitrate / rate + padding);
}

FormatStructure walkMpegAudio(const ContentBytes& bytes, std::size_t offset)
{
    const Bytes head = bytes.head();
    int frames = 0;
    while (offset + 4 <= head.size()) {
        if (startsWith(head.subspan(offset), "TAG") && offset + 128 == bytes.length()) {
            return finished("MPEG audio", bytes.length(), frames > 0);
        }
        const auto length = mpegFrameLength(head.data() + offset);
        if (!length || *length < 4) {
            return finished("MPEG audio", offset, false);
        }
        offset += *length;
        ++frames;
    }
    return finished("MPEG audio", std::min<std::uint64_t>(offset, bytes.length()),
                    frames > 0 && (offset == bytes.length() || (offset + 4 > head.size() && head.size() < bytes.length())));
}

// FLAC: the metadata blocks, then a frame header (its sync code and its CRC-8).
FormatStructure walkFlac(const ContentBytes& bytes)
{
    std::uint64_t offset = 4;
    for (int blocks = 0; blocks < 1000; ++blocks) {
        std::uint8_t header[4];
        if (bytes.read(offset, header, 4) != 4 || (header[0] & 0x7F) > 6) {
            return finished("FLAC", offset, false);
        }
        offset += 4 + ((std::uint64_t{header[1]} << 16) | (header[2] << 8) | header[3]);
        if (header[0] & 0x80) {
            break;
        }
    }
    std::uint8_t frame[16];
    const std::int64_t got = bytes.read(offset, frame, sizeof frame);
    if (got < 6 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xF8) {
        return finished("FLAC", offset, false);
    }
    // The header's length: four fixed bytes, the coded frame or sample number, the optional
    // block size and sample rate; its CRC-8 (polynomial 7) follows.
    std::size_t length = 4;
    const int leading = frame[4] == 0xFF ? 8 : __builtin_clz(static_cast<unsigned>(static_cast<std::uint8_t>(~frame[4]))) - 24;
    length += leading == 0 ? 1 : static_cast<std::size_t>(leading);
    const int blockSize = frame[2] >> 4;
    const int rate = frame[2] & 0x0F;
    length += blockSize == 6 ? 1 : blockSize == 7 ? 2 : 0;
    length += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    if (length >= static_cast<std::size_t>(got)) {
        return finished("FLAC", offset, false);
    }
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return finished("FLAC", offset, crc == frame[length]);
}

// PDF: objects ("N G obj" ... "endobj", streams from "stream" to "endstream"), cross-reference
// sections and trailers, to "%%EOF"; a Flate stream must inflate.
bool inflates(Bytes data)
{
    ZlibCheck check;
    return check.feed(data);
}

FormatStructure walkPdf(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::size_t offset = text.find('\n');
    auto skipSpaceAndComments = [&] {
        while (offset < text.size()) {
            if (std::isspace(static_cast<unsigned char>(text[offset]))) {
                ++offset;
            } else if (text[offset] == '%') {
                const std::size_t end = text.find_first_of("\r\n", offset);
                offset = end == std::string_view::npos ? text.size() : end;
            } else {
                break;
            }
        }
    };
    int objects = 0;
    while (offset != std::string_view::npos && offset < text.size()) {
        skipSpaceAndComments();
        if (offset >= text.size()) {
            break;
        }
        const std::string_view rest = text.substr(offset);
        if (rest.starts_with("xref") || rest.starts_with("trailer") || rest.starts_with("startxref")) {
            // Plain text to the next keyword of the body, or the end.
            const std::size_t next = text.find("obj", offset);
            const std::size_t eof = text.find("%%EOF", offset);
            if (eof != std::string_view::npos && (next == std::string_view::npos || eof < next)) {
                offset = eof + 5;
                continue;
            }
            // On at the line of the next object, and on in any case.
            const std::size_t line = next == std::string_view::npos ? next : text.rfind('\n', next);
            const std::size_t target = next == std::string_view::npos ? text.size()
                                       : (line == std::string_view::npos || line < offset) ? next
                                                                                            : line + 1;
            offset = std::max(target, offset + 1);
            continue;
        }
        // "N G obj"
        std::size_t at = offset;
        auto digits = [&] {
            const std::size_t start = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                ++at;
            }
            return at > start;
        };
        auto spaces = [&] {
            const std::size_t start = at;
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
                ++at;
            }
            return at > start;
        };
        if (!(digits() && spaces() && digits() && spaces() && text.substr(at).starts_with("obj"))) {
            return finished("PDF", offset, false);
        }
        const std::size_t end = text.find("endobj", at);
        const std::size_t stream = text.find("stream", at);
        if (stream != std::string_view::npos && (end == std::string_view::npos || stream < end)) {
            std::size_t data = stream + 6;
            data += text.substr(data).starts_with("\r\n") ? 2 : text.substr(data).starts_with("\n") ? 1 : 0;
            const std::size_t dataEnd = text.find("endstream", data);
            if (dataEnd == std::string_view::npos) {
                return finished("PDF", bytes.length(), head.size() < bytes.length()); // runs past what is read
            }
            const std::string_view dictionary = text.substr(at, stream - at);
            if (dictionary.find("/FlateDecode") != std::string_view::npos &&
                dictionary.find("/DecodeParms") == std::string_view::npos && !inflates(head.subspan(data, dataEnd - data))) {
                return finished("PDF", data, false);
            }
            offset = dataEnd + 9;
        } else if (end == std::string_view::npos) {
            return finished("PDF", bytes.length(), head.size() < bytes.length());
        }
        const std::size_t close = text.find("endobj", offset);
        if (close == std::string_view::npos) {
            return finished("PDF", bytes.length(), head.size() < bytes.length());
        }
        offset = close + 6;
        ++objects;
    }
    const bool toTheEnd = offset >= text.size();
    return finished("PDF", std::min<std::uint64_t>(offset, bytes.length()),
                    objects > 0 && toTheEnd && (head.size() < bytes.length() || text.rfind("%%EOF") != std::string_view::npos));
}

// ELF (programs, libraries, objects): the header, and program and section headers whose
// tables and contents lie inside the file. Code and constant tables are not text, and some
// (the tables of a cipher) look random block by block.
FormatStructure walkElf(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    const bool wide = head[4] == 2;
    const bool little = head[5] == 1;
    if ((head[4] != 1 && !wide) || (head[5] != 1 && head[5] != 2) || head[6] != 1 || head.size() < (wide ? 64u : 52u)) {
        return finished("ELF", 0, false);
    }
    auto value = [&](const std::uint8_t* p, int width) {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            v |= std::uint64_t{p[little ? i : width - 1 - i]} << (8 * i);
        }
        return v;
    };
    const int word = wide ? 8 : 4;
    const std::uint64_t sectionTable = value(head.data() + (wide ? 0x28 : 0x20), word);
    const std::uint64_t sectionSize = value(head.data() + (wide ? 0x3A : 0x2E), 2);
    const std::uint64_t sections = value(head.data() + (wide ? 0x3C : 0x30), 2);
    const std::uint64_t programTable = value(head.data() + (wide ? 0x20 : 0x1C), word);
    const std::uint64_t programSize = value(head.data() + (wide ? 0x36 : 0x2A), 2);
    const std::uint64_t programs = value(head.data() + (wide ? 0x38 : 0x2C), 2);
    const std::uint64_t length = bytes.length();
    if ((sections && (sectionSize < (wide ? 64u : 40u) || sectionTable > length || sections * sectionSize > length - sectionTable)) ||
        (programs && (programSize < (wide ? 56u : 32u) || programTable > length || programs * programSize > length - programTable))) {
        return finished("ELF", 0, false);
    }
    const std::vector<std::uint8_t> table = bytes.read(sectionTable, static_cast<std::size_t>(sections * sectionSize));
    if (table.size() != sections * sectionSize) {
        return finished("ELF", 0, false);
    }
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint8_t* section = table.data() + i * sectionSize;
        const std::uint64_t type = value(section + 4, 4);
        const std::uint64_t offset = value(section + (wide ? 0x18 : 0x10), word);
        const std::uint64_t size = value(section + (wide ? 0x20 : 0x14), word);
        if (type != 8 && type != 0 && (offset > length || size > length - offset)) { // 8: no bytes in the file
            return finished("ELF", 0, false);
        }
    }
    return finished("ELF", length, sections > 0 || programs > 0);
}

// Git's pack index (version 2): a fan-out table that only grows, then object names, checksums
// and offsets whose count it gives, and two digests. The names are random; the layout is not.
FormatStructure walkPackIndex(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    if (head.size() < 8 + 1024 || bigEndian32(head.data() + 4) != 2) {
        return finished("git pack index", 0, false);
    }
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t count = bigEndian32(head.data() + 8 + 4 * i);
        if (count < previous) {
            return finished("git pack index", 8 + 4 * i, false);
        }
        previous = count;
    }
    const std::uint64_t objects = previous;
    const std::uint64_t fixed = 8 + 1024 + objects * (20 + 4 + 4) + 40;
    // Offsets beyond 2 GiB take 8 bytes more each.
    const bool fits = bytes.length() >= fixed && (bytes.length() - fixed) % 8 == 0 && (bytes.length() - fixed) / 8 <= objects;
    return finished("git pack index", fits ? bytes.length() : 8 + 1024, fits);
}

} // namespace

std::optional<FormatStructure> walkFormatStructure(const ContentBytes& bytes)
{
    const Bytes head = bytes.head();
    if (head.size() < 12) {
        return std::nullopt;
    }
    if (startsWith(head, "\x89PNG\r\n\x1A\n")) {
        return walkPng(bytes);
    }
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        return walkJpeg(bytes);
    }
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) {
        return walkGif(bytes);
    }
    if (startsWith(head, std::string_view("II*\0", 4)) || startsWith(head, std::string_view("MM\0*", 4))) {
        return walkTiff(bytes);
    }
    if (std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
        return walkIsoMedia(bytes);
    }
    if (startsWith(head, "\x1A\x45\xDF\xA3")) {
        return walkMatroska(bytes);
    }
    if (startsWith(head, "RIFF")) {
        return walkRiff(bytes);
    }
    if (startsWith(head, "OggS")) {
        return walkOgg(bytes);
    }
    if (startsWith(head, "fLaC")) {
        return walkFlac(bytes);
    }
    if (startsWith(head, "\x7F" "ELF")) {
        return walkElf(bytes);
    }
    if (startsWith(head, "\xFFtOc")) {
        return walkPackIndex(bytes);
    }
    if (startsWith(head, "%PDF-")) {
        return walkPdf(bytes);
    }
    if (startsWith(head, "ID3") && head[3] >= 2 && head[3] <= 4) {
        const std::size_t size = (std::size_t{head[6] & 0x7Fu} << 21) | ((head[7] & 0x7Fu) << 14) | ((head[8] & 0x7Fu) << 7) |
                                 (head[9] & 0x7Fu);
        return walkMpegAudio(bytes, 10 + size + ((head[5] & 0x10) ? 10 : 0));
    }
    if (mpegFrameLength(head.data()) && head[1] >= 0xF2) {
        return walkMpegAudio(bytes, 0);
    }
    return std::nullopt;
}
