// Token lengths: every token the reader knows is taken whole and is refused when it would run
// even one byte past the end of its record.
#include "Daemon/BsmTokenReader.h"
#include "tests/support/BsmWriter.h"

#include <gtest/gtest.h>

namespace {

using Form = BsmWriter::Form;
using Kind = platform::AuditToken::Kind;

// A token and what the reader should make of it. The bytes hold exactly one token, so their number
// is also the length the reader has to report. Kind::other stands for tokens whose length is known
// but whose contents the record loop does not use.
struct TokenCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Kind kind;
};

// Collects one sample of each token layout. Those BsmWriter can produce come from it; the rest are
// spelled out as bytes.
std::vector<TokenCase> tokenCases()
{
    std::vector<TokenCase> cases;
    auto add = [&](const char* name, const BsmWriter& writer, Kind kind) {
        cases.push_back({name, writer.bytes(), kind});
    };
    // The header's own length field is not checked against its layout here, so each header
    // is written alone.
    add("header 32", BsmWriter().header(2, Form::bits32), Kind::header);
    add("header 64", BsmWriter().header(2, Form::bits64), Kind::header);
    add("header 32 extended", BsmWriter().header(2, Form::extended32), Kind::header);
    add("header 64 extended", BsmWriter().header(2, Form::extended64), Kind::header);
    add("subject 32", BsmWriter().subject(7, Form::bits32), Kind::subject);
    add("subject 64", BsmWriter().subject(7, Form::bits64), Kind::subject);
    add("subject 32 extended", BsmWriter().subject(7, Form::extended32), Kind::subject);
    add("subject 64 extended", BsmWriter().subject(7, Form::extended64), Kind::subject);
    add("argument 32", BsmWriter().argument(9), Kind::argument);
    add("argument 64", BsmWriter().argument(9, true), Kind::argument);
    // The empty string in the middle is a lone NUL. It still counts as one of the three arguments,
    // and a reader that skipped it would run past the end looking for a third.
    add("exec arguments", BsmWriter().execArguments({"a", "", "ccc"}), Kind::execArguments);
    add("exec environment", BsmWriter().execEnvironment({"A=1"}), Kind::other);
    add("path", BsmWriter().path("/bin/sh"), Kind::path);
    add("trailer", BsmWriter().trailer(), Kind::trailer);
    add("return 32", BsmWriter().returnValue(false), Kind::other);
    add("return 64", BsmWriter().returnValue(true), Kind::other);
    add("attribute 32", BsmWriter().attribute(false), Kind::other);
    add("attribute 64", BsmWriter().attribute(true), Kind::other);
    add("text", BsmWriter().text("hello"), Kind::other);
    // The first byte tells the token type. A process token is laid out like a subject token, so
    // those rows take a subject and swap that byte. In rows filled with a single value only the
    // first byte matters and the rest is payload. For the data token the length is computed: four
    // leading bytes plus three units of two bytes make ten.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> raw = {
        {"process 32", [] { auto b = BsmWriter().subject(7).bytes(); b[0] = 0x26; return b; }()},
        {"process 64 extended", [] { auto b = BsmWriter().subject(7, Form::extended64).bytes(); b[0] = 0x7D; return b; }()},
        {"opaque", {0x29, 0x00, 0x02, 0xAA, 0xBB}},
        {"data of 16-bit units", {0x21, 0x00, 0x01, 0x03, 0, 1, 0, 2, 0, 3}},
        {"ipc", {0x22, 0x01, 0, 0, 0, 5}},
        {"ipc permission", std::vector<std::uint8_t>(29, 0x32)},
        {"in_addr", {0x2A, 127, 0, 0, 1}},
        {"in_addr extended", {0x7E, 0, 0, 0, 4, 10, 0, 0, 1}},
        {"ip", std::vector<std::uint8_t>(21, 0x2B)},
        {"ip port", {0x2C, 0x1F, 0x90}},
        {"socket", {0x2E, 0, 1, 0x1F, 0x90, 127, 0, 0, 1}},
        {"sequence", {0x2F, 0, 0, 0, 9}},
        {"groups", {0x34, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"new groups", {0x3B, 0x00, 0x01, 0, 0, 0, 1}},
        {"exit", {0x52, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"zone name", {0x60, 0x00, 0x02, 'z', 0}},
        {"socket inet 32", {0x80, 0, 2, 0, 80, 127, 0, 0, 1}},
        {"socket inet 128", [] { std::vector<std::uint8_t> b(21, 0); b[0] = 0x81; return b; }()},
        {"file", {0x11, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x02, 'f', 0}},
    };
    for (const auto& [name, bytes] : raw) {
        cases.push_back({name, bytes, Kind::other});
    }
    return cases;
}

// Tests each length from both sides: the token alone must be taken to its last byte, extra bytes
// after it must not be drawn in, and any shorter piece must be refused.
TEST(BsmTokenReader, TakesEachTokenWholeAndRefusesItCutShort)
{
    for (const auto& c : tokenCases()) {
        SCOPED_TRACE(c.name);
        const auto token = BsmTokenReader::fetchToken(c.bytes);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->length, c.bytes.size());
        EXPECT_EQ(token->token.kind, c.kind);
        // Followed by more of the record, the token still ends where it did.
        auto longer = c.bytes;
        // These are the first bytes of a trailer, which is what commonly follows a token inside a
        // record.
        longer.insert(longer.end(), {0x13, 0xB1, 0x05});
        ASSERT_TRUE(BsmTokenReader::fetchToken(longer).has_value());
        EXPECT_EQ(BsmTokenReader::fetchToken(longer)->length, c.bytes.size());
        // Starts at 0, so the empty input is tried as well, and stops one short of the full size.
        // The three-byte port token, for example, is refused at 0, 1 and 2 bytes.
        for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
            EXPECT_FALSE(BsmTokenReader::fetchToken(std::span(c.bytes).first(cut)).has_value()) << "cut at " << cut;
        }
    }
}

// Values are chosen so that a wrong width, sign or byte order shows up in the result.
TEST(BsmTokenReader, DecodesTheFieldsTheLoopUses)
{
    const auto header = BsmTokenReader::fetchToken(BsmWriter().header(43190, Form::extended64).bytes());
    ASSERT_TRUE(header);
    // 43190 is above 32767, so an event type read as a signed 16-bit number would come out
    // negative.
    EXPECT_EQ(header->token.eventType, 43190);

    const auto subject = BsmTokenReader::fetchToken(BsmWriter().subject(0x01020304, Form::extended32).bytes());
    ASSERT_TRUE(subject);
    // All four bytes differ, so reading them in the wrong order would give another number.
    EXPECT_EQ(subject->token.subjectPid, 0x01020304);

    const auto argument = BsmTokenReader::fetchToken(BsmWriter().argument(0xFFFF'FFFF'8000'0001ull, true).bytes());
    ASSERT_TRUE(argument);
    // Only the low 32 bits are kept, and they stay unsigned even though their top bit is set.
    EXPECT_EQ(argument->token.argumentValue, 0x8000'0001u);

    const auto arguments = BsmTokenReader::fetchToken(BsmWriter().execArguments({"ls", "", "-l"}).bytes());
    ASSERT_TRUE(arguments);
    EXPECT_EQ(arguments->token.arguments, (std::vector<std::string>{"ls", "", "-l"}));

    // A path's length counts its NUL; bytes after an early NUL are not part of the path.
    const auto path = BsmTokenReader::fetchToken(std::vector<std::uint8_t>{0x23, 0x00, 0x05, '/', 'a', 0, 'x', 0});
    ASSERT_TRUE(path);
    EXPECT_EQ(path->token.path, "/a");
    // One type byte, two length bytes and the five bytes they announce make eight. The early NUL
    // shortens the path to /a but not the token, otherwise the next token would be read from the
    // wrong place.
    EXPECT_EQ(path->length, 8u);
}

// When the layout is not known or contradicts the bytes at hand, the reader returns no token. A
// guessed length would put every later token of the record out of step.
TEST(BsmTokenReader, RefusesUnknownLayouts)
{
    // The last row claims 0xFFFFFFFF arguments with two bytes left, so the count has to be held
    // against the remaining bytes and cannot be taken at its word.
    const std::vector<std::vector<std::uint8_t>> unreadable = {
        {},
        {0xEE, 0, 0, 0, 0},
        {0x7E, 0, 0, 0, 5, 1, 2, 3, 4, 5},          // address type neither 4 nor 16
        {0x21, 0x00, 0x07, 0x01, 0},                // data unit type beyond 64-bit
        {0x3C, 0x00, 0x00, 0x00, 0x02, 'a', 0, 'b'}, // last argument without its NUL
        {0x3C, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0},      // more arguments than bytes
    };
    for (const auto& bytes : unreadable) {
        EXPECT_FALSE(BsmTokenReader::fetchToken(bytes).has_value()) << bytes.size() << " bytes";
    }
}

} // namespace
