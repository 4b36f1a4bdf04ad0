#include "Shared/VisibleText.h"

#include "Shared/Utf8.h"

#include <cstdint>

namespace {

// Needs a sequence that utf8SequenceLength accepted, since the size alone picks the masks. E2 80
// AE gives 0x2000 | 0 | 0x2E = 0x202E.
char32_t codePoint(std::string_view sequence)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3: return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default: return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
    }
}

bool mustBeEscaped(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\' ||
           c == 0x2028 || c == 0x2029 ||                 // line and paragraph separators
           c == 0x061C || c == 0x200E || c == 0x200F ||  // bidirectional marks
           (c >= 0x202A && c <= 0x202E) ||               // embeddings and overrides
           (c >= 0x2066 && c <= 0x2069);                 // isolates
}

void appendEscaped(std::string& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index.
        const auto value = static_cast<unsigned char>(c);
        out += "\\x";
        out += digits[value >> 4];
        out += digits[value & 0x0F];
    }
}

} // namespace

std::string visibleText(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8SequenceLength(name, at);
        if (length == 0) {
            // E2 80 followed by "A" comes out as \xE2\x80A: two single-byte steps, then the letter
            // is kept.
            appendEscaped(out, name.substr(at, 1));
            ++at;
            continue;
        }
        const std::string_view sequence = name.substr(at, length);
        if (mustBeEscaped(codePoint(sequence))) {
            appendEscaped(out, sequence);
        } else {
            out += sequence;
        }
        at += length;
    }
    return out;
}

std::optional<std::string> fromVisibleText(std::string_view shown)
{
    const auto digit = [](char c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string name;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '\\') {
            name += shown[at];
            continue;
        }
        if (shown.size() - at < 4 || shown[at + 1] != 'x' || digit(shown[at + 2]) < 0 || digit(shown[at + 3]) < 0) {
            return std::nullopt;
        }
        name += static_cast<char>(digit(shown[at + 2]) * 16 + digit(shown[at + 3]));
        at += 3;
    }
    return name;
}
