#include "Daemon/SuspendedProcesses.h"

#include "Daemon/RunFile.h"
#include "Platform/Signals.h"
#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json identityToJson(const platform::ProcessIdentity& identity)
{
    // JSON always gets a number here: an identity without a start time is written as 0, which
    // identityFromJson turns back into none.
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


constexpr std::string_view fileName = "suspendedProcesses.json";

// What it still holds is kept for a person, and the next save does not overwrite it.
void setAside(const std::string& path, const std::string& cause)
{
    if (const auto aside = moveAsideAsDamaged(path)) {
        logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + cause + "); moved aside to " +
                            *aside);
    } else {
        logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + cause +
                            "), and to move it aside (" + std::strerror(errno) + ")");
    }
}

std::vector<SuspendedOffender> loadFrom(const std::string& path)
{
    const auto text = readWholeFile(path, SuspendedProcesses::sizeLimit);
    if (!text) {
        if (errno == EFBIG) {
            setAside(path, "larger than " + std::to_string(SuspendedProcesses::sizeLimit >> 20) + " MiB");
        } else if (errno != ENOENT) {
            logMsg(LOG_ERR, "failed to read the list of suspended processes " + path + " (" + std::strerror(errno) + ")");
        }
        return {};
    }
    std::string error;
    auto parsed = SuspendedProcesses::parse(*text, error);
    if (!parsed) {
        setAside(path, error);
        return {};
    }
    return std::move(*parsed);
}

} // namespace

std::vector<std::string> SuspendedProcesses::pathsUnder(std::string_view rootPrefix)
{
    return {layout::daemonFileUnder(rootPrefix, fileName), layout::runFileUnder(rootPrefix, fileName)};
}

SuspendedProcesses::SuspendedProcesses(std::vector<std::string> paths_) : paths(std::move(paths_)) {}

std::vector<SuspendedOffender> SuspendedProcesses::load() const
{
    std::vector<SuspendedOffender> offenders;
    for (const std::string& path : paths) {
        for (SuspendedOffender& offender : loadFrom(path)) {
            if (std::find(offenders.begin(), offenders.end(), offender) == offenders.end()) {
                offenders.push_back(std::move(offender));
            }
        }
    }
    return offenders;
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
    bool written = false;
    for (const std::string& path : paths) {
        // The daemon directory is the installer's to make; before it exists only /run keeps the list.
        const bool underRun = &path == &paths.back();
        if (!underRun && !existsAt(std::filesystem::path(path).parent_path().string())) {
            continue;
        }
        if (underRun ? writeRunFile(path, text) : writeFileAtomically(path, text, 0600)) {
            written = true;
        } else {
            logMsg(LOG_ERR, "failed to write the list of suspended processes " + path + " (" + std::strerror(errno) + ")");
        }
    }
    return written;
}

bool SuspendedProcesses::isStillStopped(const platform::ProcessIdentity& identity)
{
    const auto status = platform::getProcessStatus(identity.pid);
    return identity.startTime && status && status->startTime == identity.startTime &&
           (status->state == 'T' || status->state == 't');
}

std::vector<std::string> SuspendedProcesses::resumeAll() const
{
    std::vector<std::string> resumed;
    for (const SuspendedOffender& offender : load()) {
        std::vector<platform::ProcessIdentity> members = {offender.process};
        members.insert(members.end(), offender.family.begin(), offender.family.end());
        for (const platform::ProcessIdentity& member : members) {
            if (!isStillStopped(member)) {
                continue;
            }
            const std::string named = std::to_string(member.pid) + " (" +
                                      visibleText(platform::getProcessPath(member.pid).value_or("?")) + ")";
            if (const int error = platform::sendSignal(member, SIGCONT)) {
                logMsg(LOG_ERR, "failed to resume " + named + ", which the daemon had suspended (" + std::strerror(error) + ")");
            } else {
                resumed.push_back("resumed " + named + ", which the daemon had suspended and nobody will ask about now");
                logMsg(LOG_ERR, resumed.back());
            }
        }
    }
    return resumed;
}
