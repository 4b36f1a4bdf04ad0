#include "Daemon/SuspendedProcesses.h"

#include "Daemon/RunFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json identityToJson(const platform::ProcessIdentity& identity)
{
    return {{"pid", identity.pid}, {"startTime", identity.startTime.value_or(0)}};
}

// A whole number of the given type: the parser's own conversion would wrap a negative or
// oversized one, or cut a fraction, into some other process's number.
template <typename Number>
Number wholeNumberAt(const json& object, const char* key)
{
    const json& value = object.at(key);
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<Number>::max()}
                                    : value.get<std::int64_t>() < 0)) {
        throw std::runtime_error("\"" + std::string(key) + "\" is out of range");
    }
    return value.get<Number>();
}

platform::ProcessIdentity identityFromJson(const json& value)
{
    const auto startTime = wholeNumberAt<unsigned long long>(value, "startTime");
    const auto pid = wholeNumberAt<std::int32_t>(value, "pid");
    if (pid == 0) {
        throw std::runtime_error("\"pid\" is no process");
    }
    return {pid, startTime ? std::optional(startTime) : std::nullopt};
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
        if (errno != ENOENT) {
            logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + std::strerror(errno) + ")");
        }
        return offenders;
    }
    std::string error;
    auto parsed = parse(*text, error);
    if (!parsed) {
        logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + error + ")");
        return offenders;
    }
    return std::move(*parsed);
}

std::optional<std::vector<SuspendedOffender>> SuspendedProcesses::parse(std::string_view text, std::string& error)
{
    std::vector<SuspendedOffender> offenders;
    try {
        const json document = json::parse(text);
        const json& list = document.at("suspended");
        if (!list.is_array()) {
            throw std::runtime_error("\"suspended\" is not a list");
        }
        for (const json& entry : list) {
            SuspendedOffender offender;
            offender.process = identityFromJson(entry.at("process"));
            const json& family = entry.at("family");
            if (!family.is_array()) {
                throw std::runtime_error("\"family\" is not a list");
            }
            for (const json& member : family) {
                offender.family.push_back(identityFromJson(member));
            }
            offender.files = entry.at("files").get<std::vector<std::string>>();
            offenders.push_back(std::move(offender));
        }
    } catch (const std::exception& failure) { // the parser's and the range checks'
        error = failure.what();
        return std::nullopt;
    }
    return offenders;
}

bool SuspendedProcesses::save(const std::vector<SuspendedOffender>& offenders) const
{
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
