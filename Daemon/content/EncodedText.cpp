#include "Daemon/content/EncodedText.h"

#include <algorithm>
#include <array>

namespace {

enum Alphabet : std::uint8_t { hexSymbol = 1, base32Symbol = 2, base64Symbol = 4, urlBase64Symbol = 8, padding = 16, lineBreak = 32 };

constexpr std::array<std::uint8_t, 256> symbolClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t set = 0;
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            set |= hexSymbol;
        }
        if (upper || (c >= '2' && c <= '7')) {
            set |= base32Symbol;
        }
        if (upper || lower || digit) {
            set |= base64Symbol | urlBase64Symbol;
        }
        if (c == '+' || c == '/') {
            set |= base64Symbol;
        }
        if (c == '-' || c == '_') {
            set |= urlBase64Symbol;
        }
        if (c == '=') {
            set |= padding;
        }
        if (c == '\n' || c == '\r') {
            set |= lineBreak;
        }
        classes[c] = set;
    }
    return classes;
}();

int hexValue(std::uint8_t c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

int base32Value(std::uint8_t c)
{
    return c >= 'A' ? c - 'A' : c - '2' + 26;
}

int base64Value(std::uint8_t c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return (c == '+' || c == '-') ? 62 : 63;
}

// Packs symbols of bitsPerSymbol bits into bytes, most significant first.
template <typename Value>
std::vector<std::uint8_t> unpack(std::span<const std::uint8_t> text, int bitsPerSymbol, Value value, std::size_t limit)
{
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t c : text) {
        if (symbolClasses[c] & (lineBreak | padding)) {
            continue;
        }
        buffer = (buffer << bitsPerSymbol) | static_cast<std::uint32_t>(value(c));
        bits += bitsPerSymbol;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            if (out.size() >= limit) {
                break;
            }
        }
    }
    return out;
}

} // namespace

std::optional<DecodedText> decodeEncodedText(const ContentBytes& bytes, std::size_t limit)
{
    const std::span<const std::uint8_t> text = bytes.head();
    std::uint8_t common = hexSymbol | base32Symbol | base64Symbol | urlBase64Symbol;
    std::size_t symbols = 0;
    std::array<bool, 256> seen{};
    bool paddingSeen = false;
    for (const std::uint8_t c : text) {
        const std::uint8_t set = symbolClasses[c];
        if (set & lineBreak) {
            continue;
        }
        if (set & padding) {
            paddingSeen = true;
            continue;
        }
        if (paddingSeen) {
            return std::nullopt; // padding only ends the text (or a wrapped line of it)
        }
        common &= set;
        if (common == 0) {
            return std::nullopt;
        }
        seen[c] = true;
        ++symbols;
    }
    if (symbols < minimumSymbols) {
        return std::nullopt;
    }
    // Encoded bytes use most of their alphabet: a column of decimal numbers is no hex.
    const auto distinct = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true));
    auto usesMost = [&](std::size_t alphabetSize) { return distinct * 4 >= alphabetSize * 3; };
    if ((common & hexSymbol) && !paddingSeen && usesMost(16)) {
        return DecodedText{"hex", unpack(text, 4, hexValue, limit)};
    }
    if ((common & base32Symbol) && usesMost(32)) {
        return DecodedText{"base32", unpack(text, 5, base32Value, limit)};
    }
    if ((common & (base64Symbol | urlBase64Symbol)) && usesMost(64)) {
        return DecodedText{"base64", unpack(text, 6, base64Value, limit)};
    }
    return std::nullopt;
}
