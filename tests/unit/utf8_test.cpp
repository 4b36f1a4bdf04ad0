/*
 * Checks UTF-8 decoding at the edges of what is well-formed: the shortest and longest forms, the
 * surrogate gap and the end of the range at U+10FFFF. One function gives the length of the
 * sequence at a position, with 0 for a malformed one; the other judges a whole string.
 */
#include "Shared/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, SequenceLengthAtEachBoundaryOfTheStrictForm)
{
    // The NUL case is built by count, because a literal would end at the zero byte and give an
    // empty string.
    const struct {
        std::string bytes;
        std::size_t length;
        const char* name;
    } cases[] = {
        {std::string(1, '\0'), 1, "NUL"},
        {"\x7F", 1, "last one-byte"},
        {"\xC2\x80", 2, "first two-byte"},
        {"\xDF\xBF", 2, "last two-byte"},
        {"\xC0\xAF", 0, "overlong two-byte"},
        {"\xC1\xBF", 0, "overlong two-byte, highest"},
        {"\xE0\xA0\x80", 3, "first three-byte"},
        {"\xE0\x9F\xBF", 0, "overlong three-byte"},
        {"\xED\x9F\xBF", 3, "last before the surrogates"},
        {"\xED\xA0\x80", 0, "first surrogate"},
        {"\xED\xBF\xBF", 0, "last surrogate"},
        {"\xEE\x80\x80", 3, "first after the surrogates"},
        {"\xEF\xBF\xBF", 3, "noncharacter U+FFFF is well-formed"},
        {"\xF0\x90\x80\x80", 4, "first four-byte"},
        {"\xF0\x8F\xBF\xBF", 0, "overlong four-byte"},
        {"\xF4\x8F\xBF\xBF", 4, "U+10FFFF"},
        {"\xF4\x90\x80\x80", 0, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", 0, "lead above F4"},
        {"\xF8\x88\x80\x80\x80", 0, "five-byte form"},
        {"\xFF", 0, "never a lead"},
        {"\x80", 0, "continuation without a lead"},
        {"\xE2\x82", 0, "cut off by the end"},
        {"\xE2\x28\xA1", 0, "third byte expected, ASCII found"},
        {"\xF0\x9F\x94\x41", 0, "last continuation missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.length) << c.name;
        // Each entry is one sequence, so it is valid text exactly when its length covers all its
        // bytes; 0 never equals the size of these non-empty strings.
        EXPECT_EQ(isValidUtf8(c.bytes), c.length == c.bytes.size()) << c.name;
    }
    EXPECT_EQ(utf8SequenceLength("ab", 2), 0u) << "past the end";
}

TEST(Utf8, TextIsValidOnlyWhenEverySequenceIs)
{
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("/tmp/caf\xC3\xA9/\xF0\x9F\x94\x92.txt"));
    EXPECT_EQ(utf8SequenceLength("a\xF0\x9F\x94\x92z", 1), 4u) << "only the sequence at the position counts";
    // The last byte opens a two-byte sequence that the string does not finish.
    EXPECT_FALSE(isValidUtf8("/tmp/caf\xC3\xA9/\xC3"));
    EXPECT_FALSE(isValidUtf8("ok\xED\xA0\x80ok"));
}

} // namespace
