#pragma once
// Compressed streams and containers, decoded by their own libraries so that what they hold can
// be judged: gzip, zlib (git objects), xz, lzma, zstd, bzip2, lz4, compress; zip (and docx,
// odt, xlsx, jar, whl), 7z, ar (and .deb), tar, cpio, ISO 9660, rar, cab; WOFF and WOFF2 fonts;
// git packs; and brotli, which has no signature.
#include "Daemon/content/ContentBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one member (or the one stream) decoded to, cut at the budget.
struct DecodedMember {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool cutShort = false; // there is more of it than was decoded
};

struct DecodedContainer {
    std::string format;
    std::vector<DecodedMember> members;
    // The format marks a member as encrypted (a zip or 7z entry, an encrypted 7z header).
    bool encryptedMember = false;
    // Decoding failed on bad data with input left: the bytes are not what they begin like.
    bool damaged = false;
    // Decoding stopped at the budget (a bomb is cut short there) or at the time bound.
    bool cutShort = false;
};

// How much decoding one verdict may do, shared down through nested containers.
struct DecodeBudget {
    std::size_t bytesLeft = 1 << 20;  // decoded bytes kept at this level
    std::size_t membersLeft = 256;    // members looked at, in all
    int depthLeft = 4;                // containers inside containers
    std::size_t allLeft = 8 << 20;    // decoded bytes, at every level together
};

// None when the bytes do not begin like a container known here, or fail to decode from their
// first bytes on (they merely begin like one).
std::optional<DecodedContainer> decodeContainer(const ContentBytes& bytes, DecodeBudget& budget);

// Brotli has no signature: the bytes are taken for a brotli stream only when they decode
// without error to their end (or to the budget).
std::optional<DecodedContainer> decodeBrotli(const ContentBytes& bytes, DecodeBudget& budget);
