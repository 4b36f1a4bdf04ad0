// Recorded BSM streams of any shape go through the reader and the process record loop.
#include "Daemon/AuditRecordLoop.h"
#include "Daemon/BsmTokenReader.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    ProcessLookups gone{[](std::int32_t) { return std::optional<std::string>(); }, [](std::int32_t) { return -1; }};
    std::size_t finished = 0;
    AuditRecordLoop loop(gone, [&](AuditRecord&& record) { finished += record.arguments.size(); });
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr) {
        return 0;
    }
    BsmTokenReader reader(stream);
    if (reader.replay(loop).bytesRead != size) {
        std::abort(); // every byte is either in a record or counted as unreadable
    }
    std::fclose(stream);
    // The bytes as one record, so damage inside a record is reached without a valid header.
    BsmTokenReader::walkRecord(std::span(data, size), loop);
    return 0;
}
