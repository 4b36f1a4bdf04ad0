#pragma once
// Text over a restricted alphabet (hex, base32, base64, with line breaks), decoded so that what
// it encodes can be judged: ciphertext written as text looks like text to the statistics.
#include "Daemon/content/ContentBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct DecodedText {
    std::string_view encoding; // "hex", "base32" or "base64"
    std::vector<std::uint8_t> bytes;
};

// None unless the bytes in memory are all symbols of one of the alphabets (and line breaks),
// at least minimumSymbols of them; at most limit bytes are decoded.
std::optional<DecodedText> decodeEncodedText(const ContentBytes& bytes, std::size_t limit);

inline constexpr std::size_t minimumSymbols = 64;
