// tidewall-replay: decodes a recorded kernel stream the way the daemon's monitors read it and
// prints what they would act on, one JSON object per line. Nothing is classified.
//
//   tidewall-replay --audit FILE   BSM audit records: each process record the record loop
//                                  finishes ("type", "pid", "ppid", "path", "arguments")
//   tidewall-replay --fsevents FILE  kernel file-event records: each record that passes the
//                                  file monitor's path filters ("type", "pid", "path")
//
// Recorded processes are not this machine's: every live process query answers "gone", so
// paths and parents come from the records alone. The stream is read in pieces, however large;
// FILE may be a pipe, but not a folder or a device. What could not be read is told on standard
// error, and the status is 1 when nothing in FILE was a record (or it could not be read), 2 for
// a usage error. Paths are shown with every byte that could pass for something else as \xNN.
#include "Daemon/AuditRecordLoop.h"
#include "Daemon/BsmTokenReader.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsEvent.h"
#include "Daemon/KfsStreamReader.h"
#include "Shared/ProgressLine.h"
#include "Shared/VisibleText.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

using json = nlohmann::ordered_json;

void printLine(const json& line)
{
    std::cout << line.dump() << '\n';
}

std::string counted(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

struct OpenStream {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    std::optional<std::uint64_t> size; // a regular file's
};

// FILE opened for reading, or none with the reason told: a folder or a device is no recording
// (a device such as /dev/zero would never end).
std::optional<OpenStream> openRecording(const std::string& path, const std::string& shown)
{
    OpenStream stream;
    stream.file.reset(std::fopen(path.c_str(), "rbe"));
    struct stat info {};
    if (!stream.file || fstat(fileno(stream.file.get()), &info) != 0) {
        std::cerr << "tidewall-replay: cannot open " << shown << " (" << std::strerror(errno) << ")\n";
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        std::cerr << "tidewall-replay: " << shown << " is a folder, not a recorded stream\n";
        return std::nullopt;
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        std::cerr << "tidewall-replay: " << shown << " is a device, not a recorded stream\n";
        return std::nullopt;
    }
    if (S_ISREG(info.st_mode)) {
        stream.size = static_cast<std::uint64_t>(info.st_size);
    }
    return stream;
}

// The end of a replay: a read error, an empty input, or no record at all fail it.
int finish(const std::string& shown, std::FILE* file, std::uint64_t bytesRead, bool anyRecord, const char* kind)
{
    std::cout.flush();
    if (std::ferror(file)) {
        std::cerr << "tidewall-replay: read error in " << shown << " after " << sizeInWords(bytesRead) << '\n';
        return 1;
    }
    if (bytesRead == 0) {
        std::cerr << "tidewall-replay: " << shown << " is empty\n";
        return 1;
    }
    if (!anyRecord) {
        std::cerr << "tidewall-replay: no record could be read: " << shown << " is not a recorded " << kind << '\n';
        return 1;
    }
    return 0;
}

int replayAudit(const std::string& path)
{
    const std::string shown = visibleText(path);
    const auto stream = openRecording(path, shown);
    if (!stream) {
        return 1;
    }
    const ProcessLookups gone{[](std::int32_t) { return std::optional<std::string>(); },
                              [](std::int32_t) { return -1; }};
    AuditRecordLoop loop(gone, [](AuditRecord&& record) {
        printLine({{"type", record.type},
                   {"pid", record.pid},
                   {"ppid", record.ppid},
                   {"path", record.path ? json(visibleText(*record.path)) : json(nullptr)},
                   {"arguments", [&] {
                        json arguments = json::array();
                        for (const std::string& argument : record.arguments) {
                            arguments.push_back(visibleText(argument));
                        }
                        return arguments;
                    }()}});
    });
    BsmTokenReader reader(stream->file.get());
    ProgressLine progress("tidewall-replay: reading " + shown, stream->size);
    const auto summary = reader.replay(loop, [&](std::uint64_t bytes) { progress.update(bytes); });
    progress.clear();
    std::cout.flush();
    if (summary.dropped > 0) {
        std::cerr << "tidewall-replay: " << counted(summary.dropped, "record", "records")
                  << " dropped (a token that cannot be read, or no trailer)\n";
    }
    if (summary.unreadable > 0) {
        std::cerr << "tidewall-replay: " << sizeInWords(summary.unreadableBytes) << " in "
                  << counted(summary.unreadableStretches, "stretch", "stretches") << " held no record and "
                  << (summary.unreadableBytes == 1 ? "was" : "were") << " skipped\n";
    }
    return finish(shown, stream->file.get(), summary.bytesRead, summary.records > 0, "audit stream");
}

int replayFsEvents(const std::string& path)
{
    const std::string shown = visibleText(path);
    const auto stream = openRecording(path, shown);
    if (!stream) {
        return 1;
    }
    FileEventFilter filter;
    KfsStreamReader reader(stream->file.get());
    ProgressLine progress("tidewall-replay: reading " + shown, stream->size);
    const auto summary = reader.replay(
        [&](const kfs_event_a& record, const std::optional<std::string>& recordPath) {
            if (filter.admit(record.pid, recordPath)) {
                printLine({{"type", record.type}, {"pid", record.pid}, {"path", visibleText(*recordPath)}});
            }
        },
        [&](std::uint64_t bytes) { progress.update(bytes); });
    progress.clear();
    std::cout.flush();
    const std::uint64_t withoutPath = summary.records - summary.recordsWithPath - summary.droppedReports;
    if (withoutPath > 0) {
        std::cerr << "tidewall-replay: " << counted(withoutPath, "record names", "records name")
                  << " no file by a readable path\n";
    }
    if (summary.cutShortBytes > 0) {
        std::cerr << "tidewall-replay: the stream ends inside a record (its last "
                  << sizeInWords(summary.cutShortBytes) << " were not read)\n";
    }
    if (summary.tooLong) {
        std::cerr << "tidewall-replay: the record at byte " << summary.tooLongAt << " runs on past "
                  << (KfsStreamReader::largestRecord >> 20) << " MiB, which no kernel record does; reading stopped there\n";
    }
    const bool anyRecord = summary.recordsWithPath + summary.droppedReports > 0;
    const int status = finish(shown, stream->file.get(), summary.bytesRead, anyRecord, "file-event stream");
    return status == 0 && summary.tooLong ? 1 : status;
}

struct Mode {
    std::string_view option;
    int (*replay)(const std::string& path);
};

constexpr Mode modes[] = {
    {"--audit", replayAudit},
    {"--fsevents", replayFsEvents},
};

int usage(const std::string& problem)
{
    std::cerr << "tidewall-replay: " << problem << "\nusage: tidewall-replay --audit FILE | --fsevents FILE\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage("no mode given");
    }
    for (const Mode& mode : modes) {
        if (mode.option == argv[1]) {
            if (argc != 3) {
                return usage(argc < 3 ? "no FILE given" : "one FILE only");
            }
            return mode.replay(argv[2]);
        }
    }
    return usage("unknown mode " + visibleText(argv[1]));
}
