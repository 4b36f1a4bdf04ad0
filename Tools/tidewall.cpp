// tidewall: the one command for people. It reads what the daemon keeps (under TIDEWALL_ROOT
// when set) and changes only the approvals, which the daemon follows; the content test, the
// inspection and the status are the tools of the same names, run from beside this program.
// Exit status: 0 on success, 1 when the command failed (said why on standard error), 2 for a
// usage error.
#include "Daemon/AlertHistory.h"
#include "Daemon/DaemonVersion.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/ProtectionPause.h"
#include "Daemon/SuspendedProcesses.h"
#include "Shared/InstalledLayout.h"
#include "Shared/PropertyList.h"
#include "Shared/VisibleText.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view usage =
    "usage: tidewall COMMAND [ARGUMENTS]\n"
    "\n"
    "  status [--json]             what the daemon is doing, and whether it protects now\n"
    "  approvals list [--json]     the programs allowed to write whatever they like\n"
    "  approvals revoke ID|PATH    withdraw the approvals of a program (by its path) or of every\n"
    "                              program of an identifier (as listed); needs root\n"
    "  history [--json]            the latest detections and the answers given\n"
    "  pause MINUTES               analyse nothing for that long (at most a day); needs root\n"
    "  resume                      end a pause now; needs root\n"
    "  release-suspended           let every program the daemon left suspended go on, once the\n"
    "                              daemon is stopped for good (a package removal does it); needs root\n"
    "  kept list [--json]          the originals of documents kept before programs nothing vouches\n"
    "                              for changed them; needs root\n"
    "  kept restore ID...          put those documents back (what holds their names now is moved\n"
    "                              aside beside them); needs root\n"
    "  scan [--json] PATH...       the content test on files, as the daemon does it\n"
    "  inspect [--json] PATH...    what the daemon would decide about executables\n"
    "  --help                      this text\n"
    "  --version                   the version\n";

int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tidewall: %s\n%s", problem.c_str(), std::string(usage).c_str());
    return 2;
}

int failure(const std::string& problem)
{
    std::fprintf(stderr, "tidewall: %s\n", problem.c_str());
    return 1;
}

// One of the tools, from the folder this program is in, with the arguments as given.
int runTool(const char* name, const std::vector<std::string>& arguments)
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const std::string tool = (self.parent_path() / name).string();
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    return failure("cannot run " + tool + " (" + std::strerror(errno) + ")");
}

bool onlyJsonOption(const std::vector<std::string>& arguments, bool& json)
{
    json = arguments.size() == 1 && arguments[0] == "--json";
    return arguments.empty() || json;
}

std::string approvalsFile()
{
    return layout::daemonFile(layout::approvedBinariesName);
}

// The approvals as the daemon keeps them; none (with the reason said) when they cannot be read.
// No file means none were ever given.
std::optional<StringDictionary> readApprovals()
{
    const std::string file = approvalsFile();
    std::error_code error;
    if (!fs::exists(file, error)) {
        return StringDictionary{};
    }
    auto approvals = readStringDictionaryFile(file);
    if (!approvals) {
        failure("cannot read the approvals in " + file + " (" +
                (access(file.c_str(), R_OK) != 0 ? std::string(std::strerror(errno)) : "not a dictionary of paths") + ")");
    }
    return approvals;
}

int listApprovals(bool json)
{
    const auto approvals = readApprovals();
    if (!approvals) {
        return 1;
    }
    if (json) {
        Json list = Json::array();
        for (const auto& [path, identifier] : *approvals) {
            list.push_back({{"path", path}, {"identifier", identifier}});
        }
        std::printf("%s\n", list.dump(1, ' ', false, Json::error_handler_t::replace).c_str());
        return 0;
    }
    if (approvals->empty()) {
        std::printf("no program is approved\n");
        return 0;
    }
    for (const auto& [path, identifier] : *approvals) {
        std::printf("%s\n  identifier: %s\n", visibleText(path).c_str(), visibleText(identifier).c_str());
    }
    return 0;
}

int revokeApproval(const std::string& which)
{
    if (geteuid() != 0) {
        return failure("approvals are root's to change; run it as root (sudo tidewall approvals revoke " +
                       visibleText(which) + ")");
    }
    auto approvals = readApprovals();
    if (!approvals) {
        return 1;
    }
    // A path as the daemon stored it, or as this shell names it; or an identifier.
    std::error_code error;
    const std::string absolute = fs::absolute(which, error).lexically_normal().string();
    const auto erased = std::erase_if(*approvals, [&](const auto& entry) {
        return entry.first == which || entry.first == absolute || entry.second == which;
    });
    if (erased == 0) {
        return failure("no approval has the path or identifier " + visibleText(which) +
                       " (tidewall approvals list shows them)");
    }
    if (!writeStringDictionaryFile(approvalsFile(), *approvals)) {
        return failure("cannot write " + approvalsFile() + " (" + std::strerror(errno) + ")");
    }
    std::printf("revoked %zu approval%s; the daemon tests what %s again\n", erased, erased == 1 ? "" : "s",
                erased == 1 ? "that program writes" : "those programs write");
    return 0;
}

int showHistory(bool json)
{
    const AlertHistory history(AlertHistory::pathUnder(layout::rootPrefix()));
    const AlertHistory::Reading reading = history.load();
    if (!reading.entries) {
        return failure(reading.error);
    }
    if (json) {
        std::printf("%s\n", AlertHistory::toJson(*reading.entries).c_str());
        return 0;
    }
    if (reading.entries->empty()) {
        std::printf("no alert yet\n");
        return 0;
    }
    for (const AlertHistory::Entry& entry : *reading.entries) {
        std::printf("%s\n", visibleText(AlertHistory::describe(entry)).c_str());
    }
    return 0;
}

bool isRoot(const std::string& command)
{
    if (geteuid() != 0) {
        failure("only root may " + command + " protection; run it as root (sudo tidewall " + command + " ...)");
        return false;
    }
    return true;
}

int pauseProtection(const std::string& minutesText)
{
    std::int64_t minutes = 0;
    const char* end = minutesText.data() + minutesText.size();
    const auto [stop, error] = std::from_chars(minutesText.data(), end, minutes);
    if (error != std::errc() || stop != end || minutes < 1 || minutes > ProtectionPause::longestMinutes) {
        return usageError("pause needs a number of minutes from 1 to " + std::to_string(ProtectionPause::longestMinutes) +
                          ", not '" + visibleText(minutesText) + "'");
    }
    if (!isRoot("pause")) {
        return 1;
    }
    const ProtectionPause pause(ProtectionPause::pathUnder(layout::rootPrefix()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    if (!pause.pauseUntil(now + minutes * 60)) {
        return failure("cannot write " + pause.path + " (" + std::strerror(errno) + ")");
    }
    std::printf("protection pauses within 5 seconds, for %lld minute%s; it comes back by itself (tidewall resume ends "
                "the pause sooner)\n",
                static_cast<long long>(minutes), minutes == 1 ? "" : "s");
    return 0;
}

int resumeProtection()
{
    if (!isRoot("resume")) {
        return 1;
    }
    const ProtectionPause pause(ProtectionPause::pathUnder(layout::rootPrefix()));
    if (!pause.end()) {
        return failure("cannot remove " + pause.path + " (" + std::strerror(errno) + ")");
    }
    std::printf("protection resumes within 5 seconds\n");
    return 0;
}

// The stores the daemon keeps originals in, read as they are now.
std::unique_ptr<KeptOriginals> openKeptOriginals()
{
    auto kept = std::make_unique<KeptOriginals>(layout::rootedUnder(layout::rootPrefix(), layout::daemonDirectory),
                                                KeptOriginals::Limits{});
    kept->loadStores();
    return kept;
}

std::string utcText(std::int64_t seconds)
{
    const std::time_t when = seconds;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

int listKept(bool json)
{
    if (geteuid() != 0) {
        return failure("the kept originals are root's alone; run it as root (sudo tidewall kept list)");
    }
    const std::vector<KeptOriginal> originals = openKeptOriginals()->list();
    if (json) {
        Json list = Json::array();
        for (const KeptOriginal& original : originals) {
            list.push_back({{"id", original.id},
                            {"path", visibleText(original.path)},
                            {"size", original.facts.size},
                            {"keptAt", original.keptAt},
                            {"pid", original.writer.process.pid},
                            {"startTime", original.writer.process.startTime.value_or(0)},
                            {"method", platform::methodName(original.method)},
                            {"store", visibleText(original.store)}});
        }
        std::printf("%s\n", list.dump(1).c_str());
        return 0;
    }
    if (originals.empty()) {
        std::printf("no original is kept\n");
        return 0;
    }
    for (const KeptOriginal& original : originals) {
        std::printf("%s  %s\n  %llu bytes, kept %s before pid %d changed it\n", original.id.c_str(),
                    visibleText(original.path).c_str(), static_cast<unsigned long long>(original.facts.size),
                    utcText(original.keptAt).c_str(), original.writer.process.pid);
    }
    return 0;
}

int restoreKept(const std::vector<std::string>& ids)
{
    if (geteuid() != 0) {
        return failure("only root may put kept originals back; run it as root (sudo tidewall kept restore ID...)");
    }
    int status = 0;
    for (const PutBackResult& result : openKeptOriginals()->restoreIds(ids)) {
        const std::string path = visibleText(result.original.path.empty() ? result.original.id : result.original.path);
        switch (result.outcome) {
        case PutBackResult::Outcome::restored:
            std::printf("put back %s%s\n", path.c_str(),
                        result.movedAsideTo.empty()
                            ? ""
                            : (" (what held its name is now " + visibleText(result.movedAsideTo) + ")").c_str());
            break;
        case PutBackResult::Outcome::unchanged:
            std::printf("%s was unchanged; nothing to put back\n", path.c_str());
            break;
        case PutBackResult::Outcome::failed:
            std::fprintf(stderr, "tidewall: cannot put back %s (%s)\n", path.c_str(), result.reason.c_str());
            status = 1;
            break;
        }
    }
    return status;
}

} // namespace

// Nobody is left to ask about them once the daemon is gone for good; a daemon that starts again
// asks about whatever is still listed, so this is only for a removal.
int releaseSuspended()
{
    if (geteuid() != 0) {
        return failure("only root may let suspended programs go on; run it as root (sudo tidewall release-suspended)");
    }
    const SuspendedProcesses suspended(SuspendedProcesses::pathsUnder(layout::rootPrefix()));
    const std::vector<std::string> resumed = suspended.resumeAll();
    for (const std::string& line : resumed) {
        std::printf("tidewall: %s\n", line.c_str());
    }
    if (resumed.empty()) {
        std::printf("tidewall: no suspended program was waiting\n");
    }
    return 0;
}

int main(int argc, char** argv)
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        return usageError("no command given");
    }
    const std::string& command = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    bool json = false;

    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s", std::string(usage).c_str());
        return 0;
    }
    if (command == "--version") {
        std::printf("tidewall %s\n", getDaemonVersion().c_str());
        return 0;
    }
    if (command == "status") {
        return onlyJsonOption(rest, json) ? runTool("tidewall-status", rest) : usageError("status takes only --json");
    }
    if (command == "scan") {
        return runTool("tidewall-scan", rest);
    }
    if (command == "inspect") {
        return runTool("tidewall-inspect", rest);
    }
    if (command == "history") {
        return onlyJsonOption(rest, json) ? showHistory(json) : usageError("history takes only --json");
    }
    if (command == "pause") {
        return rest.size() == 1 ? pauseProtection(rest[0]) : usageError("pause needs a number of minutes");
    }
    if (command == "resume") {
        return rest.empty() ? resumeProtection() : usageError("resume takes no argument");
    }
    if (command == "release-suspended") {
        return rest.empty() ? releaseSuspended() : usageError("release-suspended takes no argument");
    }
    if (command == "kept") {
        const std::vector<std::string> options(rest.empty() ? rest.end() : rest.begin() + 1, rest.end());
        if (!rest.empty() && rest[0] == "list") {
            return onlyJsonOption(options, json) ? listKept(json) : usageError("kept list takes only --json");
        }
        if (!rest.empty() && rest[0] == "restore") {
            return options.empty() ? usageError("kept restore needs the ids that kept list shows")
                                   : restoreKept(options);
        }
        return usageError("kept needs list or restore");
    }
    if (command == "approvals") {
        if (rest.empty()) {
            return usageError("approvals needs list or revoke");
        }
        const std::vector<std::string> options(rest.begin() + 1, rest.end());
        if (rest[0] == "list") {
            return onlyJsonOption(options, json) ? listApprovals(json) : usageError("approvals list takes only --json");
        }
        if (rest[0] == "revoke") {
            return options.size() == 1 ? revokeApproval(options[0])
                                       : usageError("approvals revoke needs one path or identifier");
        }
        return usageError("unknown approvals command '" + visibleText(rest[0]) + "'");
    }
    return usageError("unknown command '" + visibleText(command) + "'");
}
