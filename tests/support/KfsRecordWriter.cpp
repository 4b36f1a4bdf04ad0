/*
 * Appends file-event records to one byte vector. A record starts with head(), takes its arguments
 * in the order of the calls and is closed by done(). These calls return the writer itself, so they
 * chain, and further records simply follow in the same stream.
 */
#include "tests/support/KfsRecordWriter.h"

#include "Daemon/KfsEvent.h"

namespace {
constexpr uint16_t argDev = 3;
constexpr uint16_t argIno = 4;
constexpr uint16_t argMode = 5;
} // namespace

void KfsRecordWriter::u16(uint16_t value)
{
    // The low byte goes first whatever the host's order: 0x0102 is stored as 02 01.
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
}

void KfsRecordWriter::u32(uint32_t value)
{
    u16(static_cast<uint16_t>(value));
    u16(static_cast<uint16_t>(value >> 16));
}

KfsRecordWriter& KfsRecordWriter::head(uint16_t type, int32_t pid)
{
    u16(type);
    u16(1);
    u32(static_cast<uint32_t>(pid));
    return *this;
}

KfsRecordWriter& KfsRecordWriter::argument(uint16_t type, const std::string& value)
{
    u16(type);
    // The length field has 16 bits, so a value must stay within 65535 bytes to match it.
    u16(static_cast<uint16_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

KfsRecordWriter& KfsRecordWriter::stringArgument(const std::string& text)
{
    // The NUL belongs to the value, so "/a" is written with length 3.
    return argument(FSE_ARG_STRING, text + std::string(1, '\0'));
}

KfsRecordWriter& KfsRecordWriter::done()
{
    u16(FSE_ARG_DONE);
    return *this;
}

KfsRecordWriter& KfsRecordWriter::change(int32_t pid, const std::string& path)
{
    return head(FSE_CONTENT_MODIFIED, pid)
        .stringArgument(path)
        .argument(argDev, std::string(4, '\x01'))
        .argument(argIno, std::string(8, '\x02'))
        .argument(argMode, std::string(4, '\x03'))
        .done();
}

KfsRecordWriter& KfsRecordWriter::rename(int32_t pid, const std::string& from, const std::string& to)
{
    return head(FSE_RENAME, pid)
        .stringArgument(from)
        .argument(argDev, std::string(4, '\x01'))
        .argument(argIno, std::string(8, '\x02'))
        .stringArgument(to)
        .argument(argDev, std::string(4, '\x01'))
        .argument(argIno, std::string(8, '\x02'))
        .done();
}

KfsRecordWriter& KfsRecordWriter::dropped()
{
    head(FSE_EVENTS_DROPPED, 0);
    u16(0);
    return *this;
}
