// tidewall-replay: decodes a recorded kernel stream the way the daemon's monitors read it and
// prints what they would act on, one JSON object per line. Nothing is classified.
//
//   tidewall-replay --audit FILE   BSM audit records: each process record the record loop
//                                  finishes ("type", "pid", "ppid", "path", "arguments")
//   tidewall-replay --fsevents FILE  kernel file-event records: each record that passes the
//                                  file monitor's path filters ("type", "pid", "path")
//
// Recorded processes are not this machine's: every live process query answers "gone", so
// paths and parents come from the records alone.
#include "Daemon/AuditRecordLoop.h"
#include "Daemon/BsmTokenReader.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsEvent.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using json = nlohmann::ordered_json;

void printLine(const json& line)
{
    // Recorded text need not be valid UTF-8; what is not becomes U+FFFD.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

int replayAudit(const char* path)
{
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        std::cerr << "tidewall-replay: cannot open " << path << " (" << std::strerror(errno) << ")\n";
        return 1;
    }
    const ProcessLookups gone{[](std::int32_t) { return std::optional<std::string>(); },
                              [](std::int32_t) { return -1; }};
    AuditRecordLoop loop(gone, [](AuditRecord&& record) {
        printLine({{"type", record.type},
                   {"pid", record.pid},
                   {"ppid", record.ppid},
                   {"path", record.path ? json(*record.path) : json(nullptr)},
                   {"arguments", record.arguments}});
    });
    BsmTokenReader reader(stream);
    const std::size_t unreadable = reader.replay(loop);
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    std::cout.flush();
    if (unreadable > 0) {
        std::cerr << "tidewall-replay: " << unreadable << " unreadable records skipped\n";
    }
    if (failed) {
        std::cerr << "tidewall-replay: read error in " << path << '\n';
        return 1;
    }
    return 0;
}

int replayFsEvents(const char* path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        std::cerr << "tidewall-replay: cannot open " << path << " (" << std::strerror(errno) << ")\n";
        return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        std::cerr << "tidewall-replay: read error in " << path << '\n';
        return 1;
    }
    FileEventFilter filter;
    FSMonitor::forEachRecord(bytes, [&](const kfs_event_a& record, const std::optional<std::string>& recordPath) {
        if (filter.admit(record.pid, recordPath)) {
            printLine({{"type", record.type}, {"pid", record.pid}, {"path", *recordPath}});
        }
    });
    std::cout.flush();
    return 0;
}

struct Mode {
    std::string_view option;
    int (*replay)(const char* path);
};

constexpr Mode modes[] = {
    {"--audit", replayAudit},
    {"--fsevents", replayFsEvents},
};

int usage()
{
    std::cerr << "usage: tidewall-replay --audit FILE | --fsevents FILE\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return usage();
    }
    for (const Mode& mode : modes) {
        if (mode.option == argv[1]) {
            return mode.replay(argv[2]);
        }
    }
    return usage();
}
