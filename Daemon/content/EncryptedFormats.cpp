#include "Daemon/content/EncryptedFormats.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace {

bool startsWith(std::span<const std::uint8_t> head, std::string_view prefix)
{
    return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin(),
                                                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// One OpenPGP packet header: its tag, where its body begins and how long it is (none for a
// body in partial or indeterminate lengths, which only data packets may have).
struct PacketHeader {
    int tag = 0;
    std::size_t bodyOffset = 0;
    std::optional<std::size_t> bodyLength;
};

std::optional<PacketHeader> packetHeaderAt(std::span<const std::uint8_t> head, std::size_t offset)
{
    if (offset >= head.size() || (head[offset] & 0x80) == 0) {
        return std::nullopt;
    }
    const std::uint8_t first = head[offset];
    auto byte = [&](std::size_t at) -> std::optional<std::size_t> {
        return offset + at < head.size() ? std::optional<std::size_t>(head[offset + at]) : std::nullopt;
    };
    PacketHeader packet;
    if (first & 0x40) { // the newer header
        packet.tag = first & 0x3F;
        const auto length = byte(1);
        if (!length) {
            return std::nullopt;
        }
        if (*length < 192) {
            packet = {packet.tag, offset + 2, *length};
        } else if (*length < 224) {
            const auto second = byte(2);
            if (!second) {
                return std::nullopt;
            }
            packet = {packet.tag, offset + 3, ((*length - 192) << 8) + *second + 192};
        } else if (*length == 255) {
            std::size_t value = 0;
            for (std::size_t i = 2; i < 6; ++i) {
                const auto part = byte(i);
                if (!part) {
                    return std::nullopt;
                }
                value = (value << 8) | *part;
            }
            packet = {packet.tag, offset + 6, value};
        } else {
            packet = {packet.tag, offset + 2, std::nullopt};
        }
        return packet;
    }
    packet.tag = (first >> 2) & 0x0F;
    const int lengthType = first & 0x03;
    if (lengthType == 3) {
        return PacketHeader{packet.tag, offset + 1, std::nullopt};
    }
    const std::size_t lengthBytes = std::size_t{1} << lengthType;
    std::size_t value = 0;
    for (std::size_t i = 1; i <= lengthBytes; ++i) {
        const auto part = byte(i);
        if (!part) {
            return std::nullopt;
        }
        value = (value << 8) | *part;
    }
    return PacketHeader{packet.tag, offset + 1 + lengthBytes, value};
}

// An OpenPGP message for someone: one or more session-key packets (public-key, tag 1, or
// passphrase, tag 3, each of a version that exists) followed by an encrypted data packet.
bool isOpenPgpEncrypted(std::span<const std::uint8_t> head, std::uint64_t length)
{
    std::size_t offset = 0;
    for (int keys = 0; keys < 32; ++keys) {
        const auto packet = packetHeaderAt(head, offset);
        if (!packet) {
            return false;
        }
        if (packet->tag == 18 || packet->tag == 20 || packet->tag == 9) {
            return keys > 0;
        }
        if ((packet->tag != 1 && packet->tag != 3) || !packet->bodyLength || *packet->bodyLength < 2 ||
            packet->bodyOffset >= head.size()) {
            return false;
        }
        const std::uint8_t version = head[packet->bodyOffset];
        const bool knownVersion = packet->tag == 1 ? (version == 3 || version == 6) : (version >= 4 && version <= 6);
        if (!knownVersion || packet->bodyOffset + *packet->bodyLength >= length) {
            return false;
        }
        offset = packet->bodyOffset + *packet->bodyLength;
    }
    return false;
}

} // namespace

std::optional<std::string_view> encryptedFormatOf(const ContentBytes& bytes)
{
    const std::span<const std::uint8_t> head = bytes.head();
    struct Signature {
        std::string_view prefix;
        std::string_view format;
        std::size_t shortestFile;
    };
    static constexpr Signature signatures[] = {
        {"Salted__", "openssl enc", 17}, // then 8 bytes of salt and the ciphertext
        {"-----BEGIN PGP MESSAGE-----", "OpenPGP (armored)", 28},
        {"age-encryption.org/v1\n", "age", 23},
        {"-----BEGIN AGE ENCRYPTED FILE-----", "age (armored)", 35},
        {std::string_view("LUKS\xBA\xBE\x00", 7), "LUKS", 8},
        {"$ANSIBLE_VAULT;", "vault", 16},
        {"VimCrypt~0", "vim encrypted", 13},
        {std::string_view("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8), "password database", 12},
    };
    for (const Signature& signature : signatures) {
        if (bytes.length() >= signature.shortestFile && startsWith(head, signature.prefix)) {
            return signature.format;
        }
    }
    if (isOpenPgpEncrypted(head, bytes.length())) {
        return "OpenPGP";
    }
    return std::nullopt;
}
