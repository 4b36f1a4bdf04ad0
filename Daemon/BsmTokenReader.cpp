#include "Daemon/BsmTokenReader.h"

#include "Shared/Utf8.h"

#include <algorithm>
#include <string>
#include <string_view>

using platform::AuditToken;

namespace {

// Token identifiers.
constexpr std::uint8_t tokenFile = 0x11;
constexpr std::uint8_t tokenTrailer = 0x13;
constexpr std::uint8_t tokenHeader32 = 0x14;
constexpr std::uint8_t tokenHeader32Ex = 0x15;
constexpr std::uint8_t tokenData = 0x21;
constexpr std::uint8_t tokenIpc = 0x22;
constexpr std::uint8_t tokenPath = 0x23;
constexpr std::uint8_t tokenSubject32 = 0x24;
constexpr std::uint8_t tokenProcess32 = 0x26;
constexpr std::uint8_t tokenReturn32 = 0x27;
constexpr std::uint8_t tokenText = 0x28;
constexpr std::uint8_t tokenOpaque = 0x29;
constexpr std::uint8_t tokenInAddr = 0x2A;
constexpr std::uint8_t tokenIp = 0x2B;
constexpr std::uint8_t tokenIport = 0x2C;
constexpr std::uint8_t tokenArgument32 = 0x2D;
constexpr std::uint8_t tokenSocket = 0x2E;
constexpr std::uint8_t tokenSequence = 0x2F;
constexpr std::uint8_t tokenAttribute = 0x31;
constexpr std::uint8_t tokenIpcPermission = 0x32;
constexpr std::uint8_t tokenGroups = 0x34;
constexpr std::uint8_t tokenNewGroups = 0x3B;
constexpr std::uint8_t tokenExecArguments = 0x3C;
constexpr std::uint8_t tokenExecEnvironment = 0x3D;
constexpr std::uint8_t tokenAttribute32 = 0x3E;
constexpr std::uint8_t tokenExit = 0x52;
constexpr std::uint8_t tokenZoneName = 0x60;
constexpr std::uint8_t tokenArgument64 = 0x71;
constexpr std::uint8_t tokenReturn64 = 0x72;
constexpr std::uint8_t tokenAttribute64 = 0x73;
constexpr std::uint8_t tokenHeader64 = 0x74;
constexpr std::uint8_t tokenSubject64 = 0x75;
constexpr std::uint8_t tokenProcess64 = 0x77;
constexpr std::uint8_t tokenHeader64Ex = 0x79;
constexpr std::uint8_t tokenSubject32Ex = 0x7A;
constexpr std::uint8_t tokenProcess32Ex = 0x7B;
constexpr std::uint8_t tokenSubject64Ex = 0x7C;
constexpr std::uint8_t tokenProcess64Ex = 0x7D;
constexpr std::uint8_t tokenInAddrEx = 0x7E;
constexpr std::uint8_t tokenSocketInet32 = 0x80;
constexpr std::uint8_t tokenSocketInet128 = 0x81;

// The exec-arguments token keeps at most this many arguments; the rest are walked over.
constexpr std::size_t maximumExecArguments = 128;

// Bytes of the identifier and record length that open every header token.
constexpr std::size_t headerPrefix = 5;

// Reads big-endian fields from one token; any read past the end marks the token unreadable.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    // Failure is sticky: once a read runs past the end, every later one fails too, so a single
    // check after the last field covers them all.
    bool ok() const { return ok_; }
    std::size_t position() const { return position_; }

    // Gives 0 when the bytes are not there, so a length or count taken from a failed read asks for
    // nothing more. Widths up to 8 fit the result.
    std::uint64_t number(std::size_t width)
    {
        if (!take(width)) {
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // take has already moved position_ past the field, hence the step back by width. Bytes
            // 01 02 give 1 << 8 | 2 = 258.
            value = value << 8 | data_[position_ - width + i];
        }
        return value;
    }

    void skip(std::size_t count) { take(count); }

    // An address whose length is given by the preceding address type: 4 (IPv4) or 16 (IPv6).
    void skipTypedAddress()
    {
        // A failed read yields 0, which is neither accepted type, so it is refused here as well.
        const auto type = number(4);
        if (type != 4 && type != 16) {
            ok_ = false;
            return;
        }
        skip(type);
    }

    // The view points into the record's own bytes and is valid only as long as they are; callers
    // copy what they keep.
    std::string_view bytes(std::size_t count)
    {
        if (!take(count)) {
            return {};
        }
        return {reinterpret_cast<const char*>(data_.data() + position_ - count), count};
    }

    // A string ended by a NUL byte, which must lie inside the token's record.
    std::string_view terminatedString()
    {
        if (!ok_) {
            return {};
        }
        const auto* begin = data_.data() + position_;
        const auto* end = data_.data() + data_.size();
        const auto* nul = std::find(begin, end, std::uint8_t{0});
        if (nul == end) {
            ok_ = false;
            return {};
        }
        // Steps over the NUL as well, so the next string starts right behind it; the returned view
        // leaves it out.
        position_ += static_cast<std::size_t>(nul - begin) + 1;
        return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin)};
    }

private:
    bool take(std::size_t count)
    {
        // position_ never exceeds the size, so the subtraction cannot wrap, whereas position_ +
        // count could with a huge count from the record. On failure the position stays where it
        // was.
        if (!ok_ || count > data_.size() - position_) {
            ok_ = false;
            return false;
        }
        position_ += count;
        return true;
    }

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Text in a record is UTF-8; byte sequences that are not become U+FFFD, so a damaged
// argument or path is carried rather than lost.
std::string decodeUtf8(std::string_view text)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A length of 0 means no valid sequence starts at this byte. For example 61 FF 62 becomes
        // "a", U+FFFD, "b": three bytes in, five out, so the result can outgrow the reserved size.
        if (const std::size_t length = utf8SequenceLength(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += replacement; // one for each byte that starts no sequence
            ++i;
        }
    }
    return out;
}

// Text without a NUL is returned whole, since substr accepts npos as a count.
std::string_view untilNul(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

} // namespace

BsmTokenReader::BsmTokenReader(std::FILE* stream) : stream_(stream) {}

// Appends count bytes from the stream to record_, and returns false if the stream ends or fails
// first.
bool BsmTokenReader::readExactly(std::size_t count)
{
    // Grown as the bytes arrive, so a damaged length costs no more memory than the stream holds.
    constexpr std::size_t chunk = 64 * 1024;
    while (count > 0) {
        const std::size_t step = std::min(count, chunk);
        const std::size_t start = record_.size();
        record_.resize(start + step);
        const std::size_t got = std::fread(record_.data() + start, 1, step, stream_);
        if (got < step) {
            // Trims the part that was never filled, so record_ holds only bytes that were really
            // read.
            record_.resize(start + got);
            return false;
        }
        count -= step;
    }
    return true;
}

BsmTokenReader::RecordStatus BsmTokenReader::nextRecord()
{
    record_.clear();
    const int first = std::fgetc(stream_);
    if (first == EOF) {
        return RecordStatus::end;
    }
    record_.push_back(static_cast<std::uint8_t>(first));
    switch (first) {
    case tokenHeader32:
    case tokenHeader32Ex:
    case tokenHeader64:
    case tokenHeader64Ex: {
        if (!readExactly(4)) {
            return RecordStatus::unreadable;
        }
        const std::uint32_t length = static_cast<std::uint32_t>(record_[1]) << 24 |
                                     static_cast<std::uint32_t>(record_[2]) << 16 |
                                     static_cast<std::uint32_t>(record_[3]) << 8 | record_[4];
        if (length < headerPrefix || length > largestRecord || !readExactly(length - headerPrefix)) {
            return RecordStatus::unreadable;
        }
        return RecordStatus::record;
    }
    case tokenFile: {
        if (!readExactly(10)) {
            return RecordStatus::unreadable;
        }
        const std::size_t nameLength = static_cast<std::size_t>(record_[9]) << 8 | record_[10];
        return readExactly(nameLength) ? RecordStatus::record : RecordStatus::unreadable;
    }
    default:
        return RecordStatus::unreadable;
    }
}

std::optional<BsmTokenReader::Token> BsmTokenReader::fetchToken(std::span<const std::uint8_t> rest)
{
    if (rest.empty()) {
        return std::nullopt;
    }
    // The cursor starts behind the identifier, so its position is one less than the token's
    // length.
    Cursor in(rest.subspan(1));
    AuditToken token;
    switch (rest[0]) {
    case tokenHeader32:
    case tokenHeader32Ex:
    case tokenHeader64:
    case tokenHeader64Ex: {
        const auto id = rest[0];
        in.skip(5); // record length, version
        token.kind = AuditToken::Kind::header;
        token.eventType = static_cast<std::uint16_t>(in.number(2));
        in.skip(2); // event modifier
        if (id == tokenHeader32Ex || id == tokenHeader64Ex) {
            in.skipTypedAddress();
        }
        // The two time fields take 4 bytes each in the 32-bit forms and 8 each in the 64-bit ones.
        in.skip(id == tokenHeader32 || id == tokenHeader32Ex ? 8 : 16); // seconds, milliseconds
        break;
    }
    case tokenSubject32:
    case tokenSubject64:
    case tokenSubject32Ex:
    case tokenSubject64Ex:
    case tokenProcess32:
    case tokenProcess64:
    case tokenProcess32Ex:
    case tokenProcess64Ex: {
        const auto id = rest[0];
        in.skip(20); // audit, effective and real user and group ids
        const auto pid = static_cast<std::int32_t>(in.number(4));
        in.skip(4); // session id
        const bool wide = id == tokenSubject64 || id == tokenSubject64Ex || id == tokenProcess64 ||
                          id == tokenProcess64Ex;
        in.skip(wide ? 8 : 4); // terminal port
        if (id == tokenSubject32Ex || id == tokenSubject64Ex || id == tokenProcess32Ex || id == tokenProcess64Ex) {
            in.skipTypedAddress();
        } else {
            in.skip(4);
        }
        // Process tokens share this layout but name a process other than the record's subject, so
        // their pid is read and not passed on.
        if (id == tokenSubject32 || id == tokenSubject64 || id == tokenSubject32Ex || id == tokenSubject64Ex) {
            token.kind = AuditToken::Kind::subject;
            token.subjectPid = pid;
        }
        break;
    }
    case tokenArgument32:
    case tokenArgument64: {
        in.skip(1); // argument number
        token.kind = AuditToken::Kind::argument;
        // A 64-bit value keeps only its low 32 bits: 0x100000002 becomes 2.
        token.argumentValue = static_cast<std::uint32_t>(in.number(rest[0] == tokenArgument32 ? 4 : 8));
        in.skip(in.number(2)); // description text
        break;
    }
    case tokenExecArguments:
    case tokenExecEnvironment: {
        const bool arguments = rest[0] == tokenExecArguments;
        const auto count = in.number(4);
        // Each string takes at least its NUL, and the loop stops at the first failure, so a
        // damaged count cannot run longer than the record has bytes.
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
            const auto text = in.terminatedString();
            if (arguments && in.ok() && token.arguments.size() < maximumExecArguments) {
                token.arguments.push_back(decodeUtf8(text));
            }
        }
        if (arguments) {
            token.kind = AuditToken::Kind::execArguments;
        }
        break;
    }
    case tokenPath: {
        token.kind = AuditToken::Kind::path;
        // The length is read first and then that many bytes are taken; the text is cut at its NUL,
        // which the length includes.
        token.path = decodeUtf8(untilNul(in.bytes(in.number(2))));
        break;
    }
    case tokenTrailer:
        token.kind = AuditToken::Kind::trailer;
        in.skip(6); // magic number, record length
        break;
    case tokenFile:
        in.skip(8); // seconds, milliseconds
        in.skip(in.number(2));
        break;
    case tokenText:
    case tokenOpaque:
    case tokenZoneName:
        in.skip(in.number(2));
        break;
    case tokenData: {
        in.skip(1); // how to print
        const auto unitType = in.number(1);
        const auto count = in.number(1);
        static constexpr std::size_t unitSizes[] = {1, 2, 4, 8};
        // Checked before the table is indexed; a unit type above 3 has no known size, so the
        // token's end cannot be found.
        if (unitType >= std::size(unitSizes)) {
            return std::nullopt;
        }
        in.skip(count * unitSizes[unitType]);
        break;
    }
    case tokenReturn32:
        in.skip(5);
        break;
    case tokenReturn64:
        in.skip(9);
        break;
    case tokenAttribute:
    case tokenAttribute32:
        in.skip(28);
        break;
    case tokenAttribute64:
        in.skip(32);
        break;
    case tokenIpc:
        in.skip(5);
        break;
    case tokenIpcPermission:
        in.skip(28);
        break;
    case tokenInAddr:
    case tokenSequence:
        in.skip(4);
        break;
    case tokenInAddrEx:
        in.skipTypedAddress();
        break;
    case tokenIp:
        in.skip(20);
        break;
    case tokenIport:
        in.skip(2);
        break;
    case tokenSocket:
    case tokenExit:
    case tokenSocketInet32:
        in.skip(8);
        break;
    case tokenSocketInet128:
        in.skip(20);
        break;
    case tokenGroups:
    case tokenNewGroups:
        // A two-byte group count, then four bytes for each group: 3 groups take 2 + 12 bytes.
        in.skip(in.number(2) * 4);
        break;
    default:
        return std::nullopt;
    }
    if (!in.ok()) {
        return std::nullopt;
    }
    // Adds the identifier byte the cursor never saw: a trailer is 6 + 1 = 7 bytes long.
    return Token{std::move(token), in.position() + 1};
}

bool BsmTokenReader::walkRecord(std::span<const std::uint8_t> record, AuditRecordLoop& loop)
{
    std::size_t offset = 0;
    bool ended = false;
    while (offset < record.size()) {
        const auto token = fetchToken(record.subspan(offset));
        if (!token) {
            loop.dropRecord();
            return false;
        }
        if (!loop.consume(token->token)) {
            return true; // a record of no interest, skipped whole
        }
        ended = token->token.kind == AuditToken::Kind::trailer;
        offset += token->length;
    }
    if (!ended) {
        loop.dropRecord();
    }
    return ended;
}

BsmTokenReader::ReplaySummary BsmTokenReader::replay(AuditRecordLoop& loop,
                                                    const std::function<void(std::uint64_t)>& progress)
{
    constexpr std::uint64_t progressStep = 4 << 20;
    ReplaySummary summary;
    bool afterUnreadable = false;
    for (;;) {
        const RecordStatus status = nextRecord();
        summary.bytesRead += record_.size();
        if (progress && summary.bytesRead / progressStep != (summary.bytesRead - record_.size()) / progressStep) {
            progress(summary.bytesRead);
        }
        switch (status) {
        case RecordStatus::end:
            return summary;
        case RecordStatus::unreadable:
            ++summary.unreadable;
            summary.unreadableStretches += afterUnreadable ? 0 : 1;
            summary.unreadableBytes += record_.size();
            afterUnreadable = true;
            break;
        case RecordStatus::record:
            ++(walkRecord(record_, loop) ? summary.records : summary.dropped);
            afterUnreadable = false;
            break;
        }
    }
}
