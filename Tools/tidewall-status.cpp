// tidewall-status: what the running daemon is doing, from the status file it renews every few
// seconds under /run (under TIDEWALL_ROOT when set): the console user, the processes and
// executables it knows, the alerts that wait for an answer, and its counters since it started.
// Anyone may run it: nothing in the file is secret. With --json, one JSON document of the same.
// Exit status: 0 when the status of a running daemon was shown, 1 when there is none (no
// daemon running, or a file that cannot be read or is damaged), 2 for a usage error.
#include "Daemon/DaemonStatus.h"
#include "Platform/ProcessQueries.h"
#include "Shared/InstalledLayout.h"
#include "Shared/VisibleText.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string utcTime(std::int64_t secondsSinceEpoch)
{
    const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    char text[32];
    if (!gmtime_r(&when, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(secondsSinceEpoch) + " s since the epoch";
    }
    return text;
}

std::string mebibytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

void printLine(std::string_view label, const std::string& value)
{
    const std::string heading = std::string(label) + ":";
    std::printf("%-34s %s\n", heading.c_str(), value.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const bool json = argc == 2 && std::strcmp(argv[1], "--json") == 0;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s [--json]\nWhat the running daemon is doing.\n", argv[0]);
        return 0;
    }
    if (argc != 1 && !json) {
        std::fprintf(stderr, "usage: %s [--json]\n", argv[0]);
        return 2;
    }
    const StatusFile file(StatusFile::pathUnder(layout::rootPrefix()));
    const StatusReading reading = file.load();
    if (!reading.status) {
        std::fprintf(stderr, "tidewall-status: %s\n", reading.error.c_str());
        return 1;
    }
    const DaemonStatus& status = *reading.status;
    // The pid alone could be another process's by now; with its start time it is that daemon.
    if (!status.daemon.startTime || platform::getProcessStartTime(status.daemon.pid) != status.daemon.startTime) {
        std::fprintf(stderr,
                     "tidewall-status: the daemon is not running (its last status, of %s, was written by pid %d, "
                     "which has ended)\n",
                     utcTime(status.writtenAt).c_str(), status.daemon.pid);
        return 1;
    }

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t age = now - status.writtenAt;
    std::string written = utcTime(status.writtenAt) + " (" + std::to_string(age) + " s ago)";
    if (age > 6 * StatusFile::renewalInterval.count()) {
        written += ", not renewed since: the daemon's main loop is held up";
    }
    if (json) {
        nlohmann::json counters = nlohmann::json::object();
        for (const CounterName& name : counterNames) {
            counters[std::string(name.key)] = status.counters[static_cast<std::size_t>(name.counter)];
        }
        const nlohmann::json document = {
            {"running", true},
            {"pid", status.daemon.pid},
            {"writtenAt", status.writtenAt},
            {"protecting", isProtecting(status)},
            {"protection", protectionSummary(status)},
            {"consoleUser", status.consoleUser ? nlohmann::json(*status.consoleUser) : nlohmann::json(nullptr)},
            {"processesKnown", status.processesKnown},
            {"binariesKnown", status.binariesKnown},
            {"pendingAlerts", status.pendingAlerts},
            {"documentGuard", {{"mode", status.documentGuard}, {"originalsKept", status.originalsKept},
                               {"changesUnkept", status.changesUnkept}}},
            {"keptOriginals", {{"count", status.keptNow}, {"bytes", status.keptBytes}, {"limit", status.keptLimit}}},
            {"counters", counters},
        };
        std::printf("%s\n", document.dump(1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    printLine("daemon", "running, pid " + std::to_string(status.daemon.pid));
    printLine("protection", visibleText(protectionSummary(status)));
    printLine("status of", written);
    printLine("console user", status.consoleUser ? visibleText(*status.consoleUser) : "(nobody)");
    printLine("processes known", std::to_string(status.processesKnown));
    printLine("executables and scripts known", std::to_string(status.binariesKnown));
    printLine("alerts waiting for an answer", std::to_string(status.pendingAlerts));
    printLine("originals of documents kept",
              status.documentGuard.empty() ? "no (no document folder guarded)"
                                           : status.documentGuard + "; " + std::to_string(status.originalsKept) +
                                                 " kept, " + std::to_string(status.changesUnkept) +
                                                 " changes let through unkept");
    printLine("store of kept originals", std::to_string(status.keptNow) + " (" + mebibytes(status.keptBytes) + " of " +
                                             mebibytes(status.keptLimit) + ")");
    for (const CounterName& name : counterNames) {
        printLine(name.label, std::to_string(status.counters[static_cast<std::size_t>(name.counter)]));
    }
    return 0;
}
