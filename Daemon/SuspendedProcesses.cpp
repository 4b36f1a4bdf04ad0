/*
 * Turns the list of suspended offenders into JSON and back, so that it outlives the process that
 * wrote it. Saving builds the whole document in memory and replaces the file with it; loading
 * accepts the whole document or nothing. The two directions must agree on the key names and on how
 * a missing start time is written.
 */
#include "Daemon/SuspendedProcesses.h"

#include "Daemon/RunFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json identityToJson(const platform::ProcessIdentity& identity)
{
    // JSON always gets a number here: an identity without a start time is written as 0, which
    // identityFromJson turns back into none.
    return {{"pid", identity.pid}, {"startTime", identity.startTime.value_or(0)}};
}

platform::ProcessIdentity identityFromJson(const json& value)
{
    const auto startTime = value.at("startTime").get<unsigned long long>();
    return {value.at("pid").get<std::int32_t>(), startTime ? std::optional(startTime) : std::nullopt};
}

} // namespace

std::string SuspendedProcesses::pathUnder(std::string_view rootPrefix)
{
    return layout::runFileUnder(rootPrefix, "suspendedProcesses.json");
}

SuspendedProcesses::SuspendedProcesses(std::string path_) : path(std::move(path_)) {}

std::vector<SuspendedOffender> SuspendedProcesses::load() const
{
    std::vector<SuspendedOffender> offenders;
    const auto text = readWholeFile(path, 1 << 20);
    if (!text) {
        // A missing file is the normal case of nothing saved yet, so it is not logged.
        if (errno != ENOENT) {
            logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + std::strerror(errno) + ")");
        }
        return offenders;
    }
    // at() throws on a missing key and get() on a wrong type, so every malformed entry ends in the
    // handler below.
    try {
        const json document = json::parse(*text);
        for (const json& entry : document.at("suspended")) {
            SuspendedOffender offender;
            offender.process = identityFromJson(entry.at("process"));
            for (const json& member : entry.at("family")) {
                offender.family.push_back(identityFromJson(member));
            }
            offender.files = entry.at("files").get<std::vector<std::string>>();
            offenders.push_back(std::move(offender));
        }
    } catch (const json::exception& error) {
        logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + error.what() + ")");
        // Entries read before the bad one are dropped too: if the third of three is damaged, the
        // result is empty, not two.
        offenders.clear();
    }
    return offenders;
}

bool SuspendedProcesses::save(const std::vector<SuspendedOffender>& offenders) const
{
    // Made an array explicitly, so that no offenders are written as [] and not as null.
    json list = json::array();
    for (const SuspendedOffender& offender : offenders) {
        json family = json::array();
        for (const platform::ProcessIdentity& member : offender.family) {
            family.push_back(identityToJson(member));
        }
        list.push_back({{"process", identityToJson(offender.process)}, {"family", family}, {"files", offender.files}});
    }
    // Names that are not UTF-8 are shown with replacement characters; the identities are exact.
    const std::string text = json{{"suspended", list}}.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    if (!writeRunFile(path, text)) {
        logMsg(LOG_ERR, "failed to write the list of suspended processes " + path + " (" + std::strerror(errno) + ")");
        return false;
    }
    return true;
}
