#include "Daemon/DaemonStatus.h"

#include "Daemon/RunFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Far more than any status; a larger file is not one.
constexpr std::size_t largestStatus = 1 << 16;

// A count: a whole number, never negative or fractional.
std::uint64_t countAt(const json& object, const std::string& key)
{
    // at throws when the key is missing, so absent and wrongly typed fields both end in load's
    // handler.
    const json& value = object.at(key);
    if (!value.is_number_unsigned()) {
        throw std::runtime_error("\"" + key + "\" is not a count");
    }
    return value.get<std::uint64_t>();
}

} // namespace

bool isProtecting(const DaemonStatus& status)
{
    return status.watchingFiles && status.pausedUntil == 0 && status.consoleUser && status.questionsReachUser;
}

std::string protectionSummary(const DaemonStatus& status)
{
    if (!status.watchingFiles) {
        return "protection inactive: file writes cannot be watched (the log says why)";
    }
    if (status.pausedUntil != 0) {
        const std::time_t until = static_cast<std::time_t>(status.pausedUntil);
        std::tm parts{};
        char text[32] = "";
        if (gmtime_r(&until, &parts)) {
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
        }
        return std::string("protection inactive: paused by root until ") + text + " (tidewall resume ends it)";
    }
    if (!status.consoleUser) {
        return "protection inactive: nobody is logged in at the console";
    }
    if (!status.questionsReachUser) {
        return "protection inactive: offenders are suspended but " + *status.consoleUser +
               " cannot be asked (no session bus, no notification server that offers buttons, or none the daemon "
               "vouches for; the log says which)";
    }
    return "protecting; console user " + *status.consoleUser;
}

std::string StatusFile::pathUnder(std::string_view rootPrefix)
{
    return layout::runFileUnder(rootPrefix, "status.json");
}

StatusFile::StatusFile(std::string path_) : path(std::move(path_)) {}

bool StatusFile::save(const DaemonStatus& status) const
{
    json counters = json::object();
    for (const CounterName& name : counterNames) {
        counters[std::string(name.key)] = status.counters[static_cast<std::size_t>(name.counter)];
    }
    const json document = {
        {"daemon", {{"pid", status.daemon.pid}, {"startTime", status.daemon.startTime.value_or(0)}}},
        {"writtenAt", status.writtenAt},
        {"consoleUser", status.consoleUser ? json(*status.consoleUser) : json(nullptr)},
        {"watchingFiles", status.watchingFiles},
        {"pausedUntil", status.pausedUntil},
        {"questionsReachUser", status.questionsReachUser},
        {"processesKnown", status.processesKnown},
        {"binariesKnown", status.binariesKnown},
        {"pendingAlerts", status.pendingAlerts},
        {"documentGuard", {{"mode", status.documentGuard}, {"originalsKept", status.originalsKept},
                           {"changesUnkept", status.changesUnkept}}},
        {"keptOriginals", {{"count", status.keptNow}, {"bytes", status.keptBytes}, {"limit", status.keptLimit}}},
        {"counters", counters},
    };
    // Nothing in it is secret: the console user may see whether the machine is protected.
    return writeRunFile(path, document.dump(1, ' ', false, json::error_handler_t::replace) + "\n", 0644);
}

StatusReading StatusFile::load() const
{
    const auto text = readWholeFile(path, largestStatus);
    if (!text) {
        const int error = errno;
        if (error == ENOENT) {
            return {std::nullopt, "no status at " + path + ": the daemon is not running"};
        }
        std::string reason = "cannot read " + path + " (" + std::strerror(error) + ")";
        if (error == EACCES) {
            reason += ": it is root's alone";
        }
        return {std::nullopt, reason};
    }
    return parse(*text, path);
}

StatusReading StatusFile::parse(std::string_view text, const std::string& path)
{
    try {
        const json document = json::parse(text);
        DaemonStatus status;
        const json& daemon = document.at("daemon");
        const std::uint64_t pid = countAt(daemon, "pid");
        if (pid == 0 || pid > std::numeric_limits<std::int32_t>::max()) {
            throw std::runtime_error("\"pid\" is no process");
        }
        status.daemon.pid = static_cast<std::int32_t>(pid);
        if (const std::uint64_t startTime = countAt(daemon, "startTime")) {
            status.daemon.startTime = startTime;
        }
        status.writtenAt = static_cast<std::int64_t>(countAt(document, "writtenAt"));
        if (const json& user = document.at("consoleUser"); !user.is_null()) {
            status.consoleUser = user.get<std::string>();
        }
        status.watchingFiles = document.value("watchingFiles", true);
        status.pausedUntil = document.value("pausedUntil", std::int64_t{0});
        status.questionsReachUser = document.value("questionsReachUser", true);
        status.processesKnown = countAt(document, "processesKnown");
        status.binariesKnown = countAt(document, "binariesKnown");
        status.pendingAlerts = countAt(document, "pendingAlerts");
        if (const auto guard = document.find("documentGuard"); guard != document.end()) {
            status.documentGuard = guard->at("mode").get<std::string>();
            status.originalsKept = countAt(*guard, "originalsKept");
            status.changesUnkept = countAt(*guard, "changesUnkept");
        }
        if (const auto store = document.find("keptOriginals"); store != document.end()) {
            status.keptNow = countAt(*store, "count");
            status.keptBytes = countAt(*store, "bytes");
            status.keptLimit = countAt(*store, "limit");
        }
        const json& counters = document.at("counters");
        for (const CounterName& name : counterNames) {
            status.counters[static_cast<std::size_t>(name.counter)] = countAt(counters, std::string(name.key));
        }
        return {status, {}};
    } catch (const std::exception& error) { // the parser's and countAt's
        return {std::nullopt, path + " is damaged (" + error.what() + ")"};
    }
}
