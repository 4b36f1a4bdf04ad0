#include "Daemon/KfsStreamReader.h"

#include "Daemon/KfsEvent.h"

#include <algorithm>

namespace {

// Bytes after the window that no record can end in (no argument type is 0xFFFF and no length
// fits after it), so that a record which reaches past the bytes read is told from one that
// ends exactly where they end.
constexpr std::uint8_t guard[] = {0xFF, 0xFF};

} // namespace

KfsStreamReader::KfsStreamReader(std::FILE* stream, std::size_t pieceSize) : stream_(stream), pieceSize_(pieceSize) {}

bool KfsStreamReader::readMore(Summary& summary)
{
    const std::size_t start = window_.size();
    window_.resize(start + pieceSize_);
    const std::size_t got = std::fread(window_.data() + start, 1, pieceSize_, stream_);
    window_.resize(start + got);
    summary.bytesRead += got;
    if (got == 0 && std::ferror(stream_)) {
        summary.readError = true;
    }
    return got > 0;
}

constexpr std::uint64_t progressStep = 4 << 20;

KfsStreamReader::Summary KfsStreamReader::replay(const KfsRecords::RecordHandler& handle,
                                                 const std::function<void(std::uint64_t)>& progress)
{
    Summary summary;
    readMore(summary);
    std::size_t offset = 0;
    std::uint64_t consumedBefore = 0; // stream bytes before the window
    std::uint64_t progressShown = 0;
    std::vector<std::uint8_t> guarded;
    while (offset < window_.size()) {
        // A record that may reach past the window is parsed again once more has been read.
        guarded.assign(window_.begin() + static_cast<std::ptrdiff_t>(offset), window_.end());
        guarded.insert(guarded.end(), std::begin(guard), std::end(guard));
        const std::span<const std::uint8_t> bytes(guarded);
        const std::size_t available = window_.size() - offset;
        std::size_t at = 0;
        while (at < available) {
            std::size_t next = at;
            std::optional<std::string> path = KfsRecords::advance2Next(bytes, next);
            if (next > available) {
                break; // runs into the guard: not whole yet
            }
            const kfs_event_a record = KfsRecords::recordHead(bytes, at);
            ++summary.records;
            summary.recordsWithPath += path ? 1 : 0;
            summary.droppedReports += record.type == FSE_EVENTS_DROPPED ? 1 : 0;
            handle(record, path);
            at = next;
        }
        offset += at;
        const std::size_t rest = window_.size() - offset;
        if (rest > largestRecord) {
            summary.tooLong = true;
            summary.tooLongAt = consumedBefore + offset;
            return summary;
        }
        // Keep the unfinished record at the front, read the next piece after it.
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(offset));
        consumedBefore += offset;
        offset = 0;
        if (!readMore(summary)) {
            summary.cutShortBytes = window_.size(); // nothing more will finish it
            break;
        }
        if (progress && summary.bytesRead - progressShown >= progressStep) {
            progressShown = summary.bytesRead;
            progress(summary.bytesRead);
        }
    }
    return summary;
}
