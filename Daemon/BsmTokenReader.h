#pragma once
// Reader of recorded BSM audit streams: splits a stream into records and a record into
// tokens. BSM is big-endian. Tokens the process loop uses are decoded; every other token whose
// layout is published is stepped over by its length; a token that runs past the end of its
// record, or whose layout is unknown, cannot be read.
#include "Daemon/AuditRecordLoop.h"
#include "Platform/AuditToken.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

class BsmTokenReader {
public:
    enum class RecordStatus { record, end, unreadable };

    struct Token {
        platform::AuditToken token;
        std::size_t length; // bytes the token takes, its identifier included
    };

    // Reads from stream, which stays the caller's.
    explicit BsmTokenReader(std::FILE* stream);

    // Reads the next record: a record begins with a header token that carries the record's
    // length (or is a file token of a trail). unreadable means the bytes at the current place
    // are not a record; reading on resumes after what was consumed.
    RecordStatus nextRecord();

    // The bytes of the record nextRecord last read.
    std::span<const std::uint8_t> record() const { return record_; }

    // Decodes the token at the start of rest (the rest of its record).
    static std::optional<Token> fetchToken(std::span<const std::uint8_t> rest);

    // Hands the tokens of one record to the loop, in order; a token that cannot be read drops
    // the record, as does a record that ends without its trailer.
    static void walkRecord(std::span<const std::uint8_t> record, AuditRecordLoop& loop);

    // Reads the whole stream through the loop. Returns the number of unreadable records.
    std::size_t replay(AuditRecordLoop& loop);

private:
    bool readExactly(std::size_t count);

    std::FILE* stream_;
    std::vector<std::uint8_t> record_;
};
