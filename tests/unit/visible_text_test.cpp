/*
 * Checks the form in which untrusted text is displayed: bytes that could break or disguise a line
 * become \xNN, and readable characters stay. A table fixes the expected form for chosen inputs,
 * and a random test then checks that the result is valid UTF-8, has no control bytes and can be
 * turned back into the input.
 */
#include "Shared/Utf8.h"
#include "Shared/VisibleText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(VisibleText, EscapesWhatCouldForgeALineAndKeepsEveryOtherCharacter)
{
    // Some literals are split, as in "\x85" "b", because a hex escape swallows every hex digit
    // that follows it, and b is one.
    const struct {
        const char* name;
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain path", "/home/a/Letter 2024.doc", "/home/a/Letter 2024.doc"},
        {"line break", "backup\r\nsign:  validly signed", "backup\\x0D\\x0Asign:  validly signed"},
        {"escape sequence", "a\x1B[2Jb", "a\\x1B[2Jb"},
        {"bell", "ring\x07", "ring\\x07"},
        {"backspace", "ab\x08\x08xy", "ab\\x08\\x08xy"},
        {"delete", "x\x7Fy", "x\\x7Fy"},
        {"tab", "a\tb", "a\\x09b"},
        {"backslash itself", "C:\\x41", "C:\\x5Cx41"},
        {"C1 control (next line)", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        {"C1 control (CSI)", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\xE2\\x80\\xA8b"},
        {"paragraph separator", "a\xE2\x80\xA9" "b", "a\\xE2\\x80\\xA9b"},
        {"right-to-left override", "txt.\xE2\x80\xAE" "exe", "txt.\\xE2\\x80\\xAEexe"},
        {"first isolate", "\xE2\x81\xA6", "\\xE2\\x81\\xA6"},
        {"invalid lone byte", "doc\xFF.txt", "doc\\xFF.txt"},
        {"invalid continuation only", "\x80", "\\x80"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"cut-off sequence at the end", "caf\xC3", "caf\\xC3"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"well-formed multi-byte stays", "caf\xC3\xA9 \xE2\x80\xBA \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x80\xBA \xF0\x9F\x94\x92"},
        {"no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visibleText(c.raw), c.shown) << c.name;
    }
}

// The shown form, read back: each backslash begins \xNN, everything else is itself.
std::string readBack(const std::string& shown)
{
    std::string raw;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] == '\\') {
            // For \x0D starting at index 0 the digits sit at 2 and 3. Adding 3 here and 1 in the
            // loop leads to index 4, just past the escape. A raw backslash is itself shown as
            // \x5C, so a backslash in the shown form cannot mean anything else.
            raw += static_cast<char>(std::stoi(shown.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            raw += shown[at];
        }
    }
    return raw;
}

TEST(VisibleText, AnyBytesComeOutAsPrintableUtf8AndReadBackExactly)
{
    // The fixed seed makes every run test the same strings, so a failure can be repeated.
    std::mt19937 random(20);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39, so the empty string occurs too.
        std::string raw(random() % 40, '\0');
        for (char& c : raw) {
            c = static_cast<char>(random() % 256);
        }
        const std::string shown = visibleText(raw);
        EXPECT_TRUE(isValidUtf8(shown));
        for (const char c : shown) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "no control byte is left";
        }
        // An exact return to the input means that two different inputs cannot look the same.
        EXPECT_EQ(readBack(shown), raw);
    }
}

} // namespace
