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
#include <functional>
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

    // A header that claims more than this is damage (no record of a process comes near it):
    // reading resumes right after it instead of taking in the stream as one record.
    static constexpr std::uint32_t largestRecord = 16 << 20;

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
    // the record, as does a record that ends without its trailer. True when the record was
    // read to its trailer, or was of no interest to the loop and skipped.
    static bool walkRecord(std::span<const std::uint8_t> record, AuditRecordLoop& loop);

    struct ReplaySummary {
        std::uint64_t bytesRead = 0;
        std::uint64_t records = 0;             // records read whole (see walkRecord)
        std::uint64_t dropped = 0;             // records whose length was readable but not their tokens
        std::uint64_t unreadable = 0;          // places where no record could be read
        std::uint64_t unreadableStretches = 0; // runs of such places, one right after another
        std::uint64_t unreadableBytes = 0;
    };

    // Reads the whole stream through the loop; progress gets the bytes read so far now and then
    // (every few MiB).
    ReplaySummary replay(AuditRecordLoop& loop, const std::function<void(std::uint64_t)>& progress = {});

private:
    bool readExactly(std::size_t count);

    std::FILE* stream_;
    std::vector<std::uint8_t> record_;
};
