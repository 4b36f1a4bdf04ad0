#include "Daemon/AlertHistory.h"

#include "Platform/Journal.h"
#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

using nlohmann::json;

// Far more than kept entries take; a larger file is not one of ours.
constexpr std::size_t largestHistory = 1 << 22;

std::string joined(const std::vector<std::string>& files)
{
    std::string text;
    for (const std::string& file : files) {
        text += (text.empty() ? "" : ", ") + file;
    }
    return text;
}

std::string utcTime(std::int64_t secondsSinceEpoch)
{
    const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    char text[32];
    if (!gmtime_r(&when, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(secondsSinceEpoch);
    }
    return text;
}

std::string whom(const AlertHistory::Entry& entry)
{
    const std::string who = entry.program + " (pid " + std::to_string(entry.pid) + ")";
    if (entry.offender == "family") {
        return who + " and its children";
    }
    if (entry.offender == "executable") {
        return who + " and the other processes of its program";
    }
    return who;
}

json entryJson(const AlertHistory::Entry& entry)
{
    json object = {{"time", entry.time}, {"kind", entry.kind}, {"program", entry.program},
                   {"pid", entry.pid},   {"offender", entry.offender}, {"files", entry.files}};
    if (!entry.answer.empty()) {
        object["answer"] = entry.answer;
    }
    return object;
}

AlertHistory::Entry entryFrom(const json& object)
{
    AlertHistory::Entry entry;
    entry.time = object.at("time").get<std::int64_t>();
    entry.kind = object.at("kind").get<std::string>();
    entry.program = object.at("program").get<std::string>();
    entry.pid = object.at("pid").get<std::int32_t>();
    entry.offender = object.at("offender").get<std::string>();
    entry.files = object.at("files").get<std::vector<std::string>>();
    if (object.contains("answer")) {
        entry.answer = object.at("answer").get<std::string>();
    }
    return entry;
}

std::string dumped(const json& document)
{
    return document.dump(1, ' ', false, json::error_handler_t::replace);
}

void sendJournalRecords(const AlertHistory::Entry& entry)
{
    platform::JournalFields fields{{"TIDEWALL_PROGRAM", entry.program},
                                   {"TIDEWALL_PID", std::to_string(entry.pid)},
                                   {"TIDEWALL_OFFENDER", entry.offender}};
    for (const std::string& file : entry.files) {
        fields.emplace_back("TIDEWALL_FILE", file);
    }
    if (entry.kind == "answered") {
        fields.emplace_back("TIDEWALL_ANSWER", entry.answer);
        platform::sendJournalRecord(LOG_NOTICE, std::string(AlertHistory::answerMessageId),
                                    "the user answered '" + entry.answer + "' for " + whom(entry), fields);
        return;
    }
    platform::sendJournalRecord(LOG_WARNING, std::string(AlertHistory::detectionMessageId),
                                entry.program + " (pid " + std::to_string(entry.pid) +
                                    ") left encrypted files: " + joined(entry.files),
                                fields);
    platform::sendJournalRecord(LOG_WARNING, std::string(AlertHistory::suspensionMessageId),
                                "suspended " + whom(entry) + " until the user answers", fields);
}

} // namespace

std::string AlertHistory::pathUnder(std::string_view rootPrefix)
{
    return layout::daemonFileUnder(rootPrefix, "alertHistory.json");
}

AlertHistory::AlertHistory(std::string path_) : path(std::move(path_)) {}

void AlertHistory::add(const Entry& entry) const
{
    sendJournalRecords(entry);
    std::lock_guard guard(lock_);
    // A damaged or unreadable history starts again rather than stopping the record.
    std::vector<Entry> entries = load().entries.value_or(std::vector<Entry>{});
    entries.push_back(entry);
    if (entries.size() > kept) {
        entries.erase(entries.begin(), entries.end() - kept);
    }
    if (!writeFileAtomically(path, toJson(entries) + "\n", 0644)) {
        logMsg(LOG_ERR, "failed to save the alert history to " + path + " (" + std::strerror(errno) + ")");
    }
}

AlertHistory::Reading AlertHistory::load() const
{
    const auto text = readWholeFile(path, largestHistory);
    if (!text) {
        if (errno == ENOENT) {
            return {std::vector<Entry>{}, {}};
        }
        return {std::nullopt, "cannot read " + path + " (" + std::strerror(errno) + ")"};
    }
    try {
        std::vector<Entry> entries;
        const json document = json::parse(*text);
        for (const json& object : document.at("alerts")) {
            entries.push_back(entryFrom(object));
        }
        return {std::move(entries), {}};
    } catch (const json::exception& error) {
        return {std::nullopt, path + " is damaged (" + error.what() + ")"};
    }
}

std::string AlertHistory::toJson(const std::vector<Entry>& entries)
{
    json list = json::array();
    for (const Entry& entry : entries) {
        list.push_back(entryJson(entry));
    }
    return dumped({{"alerts", list}});
}

std::string AlertHistory::describe(const Entry& entry)
{
    const std::string when = utcTime(entry.time) + "  ";
    if (entry.kind == "answered") {
        return when + "answered '" + entry.answer + "' for " + whom(entry);
    }
    return when + "suspended " + whom(entry) + ": encrypted " + joined(entry.files);
}
