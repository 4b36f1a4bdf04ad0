// Recorded kernel file-event streams of any shape: the parser must stay inside the bytes it
// is given and always move on, and whatever path it yields must be text. Read from a stream
// in small pieces, the same bytes give the same records, bar a last one cut short.
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsRecords.h"
#include "Daemon/KfsEvent.h"
#include "Daemon/KfsStreamReader.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const std::span<const uint8_t> buffer(bytes);

    size_t offset = 0;
    while (offset < buffer.size()) {
        const size_t before = offset;
        const std::optional<std::string> path = KfsRecords::advance2Next(buffer, offset);
        if (offset <= before || offset > buffer.size()) {
            std::abort();
        }
        if (path && (path->empty() || path->find('\0') != std::string::npos)) {
            std::abort();
        }
    }

    using Record = std::tuple<uint16_t, int32_t, std::optional<std::string>>;
    std::vector<Record> whole;
    std::vector<size_t> ends; // where each record ends in the buffer
    FileEventFilter filter;
    offset = 0;
    while (offset < buffer.size()) {
        const kfs_event_a record = KfsRecords::recordHead(buffer, offset);
        const std::optional<std::string> path = KfsRecords::advance2Next(buffer, offset);
        (void)filter.admit(record.pid, path);
        whole.emplace_back(record.type, record.pid, path);
        ends.push_back(offset);
    }

    std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (stream == nullptr) {
        return 0;
    }
    std::vector<Record> streamed;
    const size_t pieceSize = size == 0 ? 1 : 1 + data[0] % 16;
    const KfsStreamReader::Summary summary = KfsStreamReader(stream, pieceSize).replay(
        [&](const kfs_event_a& record, const std::optional<std::string>& path) {
            streamed.emplace_back(record.type, record.pid, path);
        });
    std::fclose(stream);
    // The records read whole are the first ones of the buffer; what is left is the last one,
    // cut short, which in the buffer ran to its end.
    if (summary.tooLong || summary.bytesRead != size || streamed.size() > whole.size() ||
        !std::equal(streamed.begin(), streamed.end(), whole.begin())) {
        std::abort();
    }
    const size_t readWhole = streamed.empty() ? 0 : ends[streamed.size() - 1];
    if (summary.cutShortBytes != size - readWhole || streamed.size() + (summary.cutShortBytes > 0) != whole.size()) {
        std::abort();
    }
    return 0;
}
