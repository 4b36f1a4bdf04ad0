#pragma once
// Reader of recorded kernel file-event streams of any length: the stream is read in pieces and
// each record handed on as KfsRecords::forEachRecord hands on the records of a buffer, so memory
// stays within a piece and the longest record, whatever the stream's size.
#include "Daemon/KfsRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

class KfsStreamReader {
public:
    // A record longer than this is no kernel record (a path is at most 4 KiB, an argument at
    // most 64 KiB): the bytes are not a recorded stream, and reading stops there.
    static constexpr std::size_t largestRecord = 16 << 20;

    struct Summary {
        std::uint64_t bytesRead = 0;
        std::uint64_t records = 0;       // records read whole
        std::uint64_t recordsWithPath = 0; // of them, those that name a file by a readable path
        std::uint64_t droppedReports = 0;  // of them, the kernel's reports of events it dropped
        std::uint64_t cutShortBytes = 0;   // bytes of a last record that the stream ends inside
        bool tooLong = false;              // reading stopped at a record longer than largestRecord
        std::uint64_t tooLongAt = 0;       // where that record starts
        bool readError = false;
    };

    // Reads from stream, which stays the caller's, pieceSize bytes at a time.
    explicit KfsStreamReader(std::FILE* stream, std::size_t pieceSize = 1 << 20);

    // Hands each whole record to handle, in order; progress gets the bytes read so far now and
    // then (every few MiB).
    Summary replay(const KfsRecords::RecordHandler& handle, const std::function<void(std::uint64_t)>& progress = {});

private:
    // Reads more of the stream onto the end of the window; false at its end or on an error.
    bool readMore(Summary& summary);

    std::FILE* stream_;
    const std::size_t pieceSize_;
    std::vector<std::uint8_t> window_; // the bytes read and not yet handed on
};
