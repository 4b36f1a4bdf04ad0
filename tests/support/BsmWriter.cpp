/*
 * Builds audit records in one growing byte buffer, each token method appending its bytes and
 * returning the writer so that calls can be chained. header() notes where the record starts and
 * leaves its length zero, and trailer() or end() goes back to fill it in. Only one start is
 * remembered, so a record must be closed before the next header() or its length stays zero. Bytes
 * added after closing belong to no record. writeTo() saves the whole buffer, however many records
 * it holds.
 */
#include "tests/support/BsmWriter.h"

#include <fstream>
#include <stdexcept>

namespace {
bool isExtended(BsmWriter::Form form)
{
    return form == BsmWriter::Form::extended32 || form == BsmWriter::Form::extended64;
}
bool isWide(BsmWriter::Form form)
{
    return form == BsmWriter::Form::bits64 || form == BsmWriter::Form::extended64;
}
} // namespace

// Appends the low width bytes of value, highest first: put(43190, 2) gives A8 B6. Higher bits are
// dropped silently. The shift must be signed, as the loop ends when it falls below zero.
void BsmWriter::put(std::uint64_t value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void BsmWriter::putAddress(Form form)
{
    // Extended forms carry an IPv6 address, the others an IPv4 one.
    if (isExtended(form)) {
        // The 16 is the address length in bytes and comes before the address itself, so the
        // extended form takes 20 bytes where the plain one takes 4.
        put(16, 4);
        bytes_.insert(bytes_.end(), 16, 0);
    } else {
        put(0x7F000001, 4);
    }
}

BsmWriter& BsmWriter::header(std::uint16_t eventType, Form form)
{
    // Indexed by the numeric value of Form, so the order must follow the enum: bits32, bits64,
    // extended32, extended64. The table in subject() depends on it too.
    static constexpr std::uint8_t ids[] = {0x14, 0x74, 0x15, 0x79};
    recordStart_ = bytes_.size();
    bytes_.push_back(ids[static_cast<int>(form)]);
    put(0, 4); // length, patched by trailer() or end()
    put(11, 1);
    put(eventType, 2);
    put(0, 2);
    if (isExtended(form)) {
        putAddress(form);
    }
    put(1700000000, isWide(form) ? 8 : 4);
    put(250, isWide(form) ? 8 : 4);
    return *this;
}

BsmWriter& BsmWriter::subject(std::int32_t pid, Form form)
{
    static constexpr std::uint8_t ids[] = {0x24, 0x75, 0x7A, 0x7C};
    bytes_.push_back(ids[static_cast<int>(form)]);
    for (int id = 0; id < 5; ++id) {
        put(501, 4);
    }
    // The cast keeps the 32-bit pattern of a negative pid, so -1 is written as FF FF FF FF.
    put(static_cast<std::uint32_t>(pid), 4);
    put(100004, 4);
    put(0x1234, isWide(form) ? 8 : 4);
    if (isExtended(form)) {
        putAddress(form);
    } else {
        put(0, 4);
    }
    return *this;
}

BsmWriter& BsmWriter::argument(std::uint64_t value, bool wide, const std::string& text)
{
    bytes_.push_back(wide ? 0x71 : 0x2D);
    put(1, 1);
    put(value, wide ? 8 : 4);
    // The length includes the closing zero byte: the default text "child PID" has 9 characters and
    // is written as 10. The field is two bytes wide, so text may have at most 65534 characters.
    put(text.size() + 1, 2);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
}

void BsmWriter::putStrings(std::uint8_t id, const std::vector<std::string>& strings)
{
    bytes_.push_back(id);
    // The count is of strings, not bytes, and only the zero byte after each one separates them.
    // For "ls" and "-l" it is 2, followed by 6 bytes. A string with a zero byte inside would read
    // as two.
    put(strings.size(), 4);
    for (const auto& text : strings) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
}

BsmWriter& BsmWriter::execArguments(const std::vector<std::string>& arguments)
{
    putStrings(0x3C, arguments);
    return *this;
}

BsmWriter& BsmWriter::execEnvironment(const std::vector<std::string>& variables)
{
    putStrings(0x3D, variables);
    return *this;
}

void BsmWriter::putCounted(std::uint8_t id, const std::string& text)
{
    bytes_.push_back(id);
    put(text.size() + 1, 2);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
}

BsmWriter& BsmWriter::path(const std::string& path)
{
    putCounted(0x23, path);
    return *this;
}

BsmWriter& BsmWriter::returnValue(bool wide)
{
    bytes_.push_back(wide ? 0x72 : 0x27);
    put(0, 1);
    put(0, wide ? 8 : 4);
    return *this;
}

BsmWriter& BsmWriter::attribute(bool wide)
{
    bytes_.push_back(wide ? 0x73 : 0x3E);
    put(0100755, 4);
    put(0, 4);
    put(0, 4);
    put(0x01000004, 4);
    put(4242, 8);
    put(0, wide ? 8 : 4);
    return *this;
}

BsmWriter& BsmWriter::text(const std::string& text)
{
    putCounted(0x28, text);
    return *this;
}

BsmWriter& BsmWriter::raw(const std::vector<std::uint8_t>& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

BsmWriter& BsmWriter::trailer()
{
    bytes_.push_back(0x13);
    put(0xB105, 2);
    // The size is taken before these four bytes are appended, hence the 4. A bits32 header (18
    // bytes), a bits32 subject (37) and the trailer (7) make 62: 58 are in the buffer at this
    // point. end() then puts the same number in the header.
    put(bytes_.size() + 4 - recordStart_, 4);
    return end();
}

BsmWriter& BsmWriter::end()
{
    patchLength();
    return *this;
}

void BsmWriter::patchLength()
{
    // Counts from the header's id byte to the end of the buffer, so it needs an earlier header()
    // and must run before anything outside the record is appended. The 1 below skips the id byte
    // to reach the length field.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - recordStart_);
    for (int i = 0; i < 4; ++i) {
        bytes_[recordStart_ + 1 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
}

std::string BsmWriter::writeTo(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // Catches a failed open as well, since writing to a stream that did not open leaves it in a
    // failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}
