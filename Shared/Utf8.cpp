/*
 * Takes from the lead byte how long a sequence must be and which second bytes it allows, then
 * checks the rest; the whole-text check hops from sequence to sequence and stops at the first bad
 * one.
 */
#include "Shared/Utf8.h"

std::size_t utf8SequenceLength(std::string_view text, std::size_t at)
{
    if (at >= text.size()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // The lead byte bounds the second one; this range alone rules out overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t length = 0;
    unsigned char lowestSecond = 0x80;
    unsigned char highestSecond = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowestSecond = lead == 0xE0 ? 0xA0 : 0x80;
        highestSecond = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowestSecond = lead == 0xF0 ? 0x90 : 0x80;
        highestSecond = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // 80 to BF only continue a sequence, and C0 and C1 could only begin overlong forms.
        return 0;
    }
    // The size is tested first, so byte(1) is not read past the end of a cut-off sequence.
    if (text.size() - at < length || byte(1) < lowestSecond || byte(1) > highestSecond) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool isValidUtf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}
