// tidewall-inspect [--json] PATH...: what the daemon would decide about each executable, classified
// against the trust lists in the daemon directory (under TIDEWALL_ROOT when set). It never
// changes the daemon's files: a stale list entry it meets is reported, not rewritten. Each path
// is judged as a process started from it would be: the regular file that exec reaches (links
// followed), known by the name the kernel gives that file. Anything else (missing, a FIFO, a
// device) is told on standard error as what it is (and, with --json, given as a record with
// only its "path" and "error"), and is never opened in a way that could wait. A trust list
// that is not found is said, once; reading a large file for its digest shows progress on a
// terminal. Names are shown with every byte that could pass for something else as \xNN.
// Exit status: 0 when every path was inspected, 1 otherwise, 2 for a usage error.
#include "Daemon/Binary.h"
#include "Daemon/Whitelist.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/ProgressLine.h"
#include "Shared/ToolArguments.h"
#include "Shared/VisibleText.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

Json signingInfoJson(const SigningInfo& info)
{
    Json object = {{"signatureStatus", info.signatureStatus}};
    if (info.signingIdentifier) {
        object["signingIdentifier"] = *info.signingIdentifier;
    }
    if (info.signedByApple) {
        object["signedByApple"] = *info.signedByApple;
    }
    if (info.fromAppStore) {
        object["fromAppStore"] = *info.fromAppStore;
    }
    if (info.signingAuthorities) {
        object["signingAuthorities"] = *info.signingAuthorities;
    }
    return object;
}

Json recordJson(const std::string& path, const Binary& binary, const std::vector<Whitelist::StaleEntry>& stale)
{
    Json object = {
        {"path", visibleText(path)},
        {"file", visibleText(binary.path)},
        {"signingInfo", signingInfoJson(binary.signingInfo)},
        {"identifier", binary.identifier},
        {"isApple", binary.isApple.load()},
        {"isAppStore", binary.isAppStore.load()},
        {"isBaseline", binary.isBaseline.load()},
        {"isApproved", binary.isApproved.load()},
        {"isWhiteListed", binary.isWhiteListed.load()},
        {"isGrayListed", binary.isGrayListed.load()},
        {"sign", binary.formatSigningInfo()},
    };
    if (!stale.empty()) {
        Json entries = Json::array();
        for (const auto& entry : stale) {
            entries.push_back({{"list", entry.listFile}, {"storedIdentifier", entry.storedIdentifier}});
        }
        object["staleEntries"] = entries;
    }
    return object;
}

std::string summary(const std::string& path, const Binary& binary, const std::vector<Whitelist::StaleEntry>& stale)
{
    std::string text = visibleText(path) + "\n";
    if (binary.path != path) {
        text += "  file: " + visibleText(binary.path) + "\n";
    }
    text += "  sign:" + binary.formatSigningInfo() + "\n";
    text += "  identifier: " + (binary.identifier.empty() ? std::string("(none)") : binary.identifier) + "\n";
    text += "  signing info: " + describeSigningInfo(binary.signingInfo) + "\n";
    std::string flags;
    const std::pair<const char*, bool> named[] = {
        {"isApple", binary.isApple},         {"isAppStore", binary.isAppStore},
        {"isBaseline", binary.isBaseline},   {"isApproved", binary.isApproved},
        {"isWhiteListed", binary.isWhiteListed}, {"isGrayListed", binary.isGrayListed},
    };
    for (const auto& [name, value] : named) {
        if (value) {
            flags += std::string(flags.empty() ? "" : ", ") + name;
        }
    }
    text += "  flags: " + (flags.empty() ? std::string("(none)") : flags) + "\n";
    for (const auto& entry : stale) {
        text += "  stale entry in " + entry.listFile + " (stored identifier " + entry.storedIdentifier +
                "): the daemon would drop it\n";
    }
    return text;
}

// Why a path is no file that a process could be started from, in words.
std::string whyNotInspected(const std::string& path, const std::string& failure)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    }
    const std::pair<bool, const char*> kinds[] = {
        {S_ISDIR(info.st_mode), "a folder"},      {S_ISFIFO(info.st_mode), "a FIFO"},
        {S_ISCHR(info.st_mode), "a device"},      {S_ISBLK(info.st_mode), "a device"},
        {S_ISSOCK(info.st_mode), "a socket"},
    };
    for (const auto& [matches, kind] : kinds) {
        if (matches) {
            return std::string("not a regular file (") + kind + ")";
        }
    }
    return failure;
}

// The lists that loadItems found nothing in, told once: without them the verdict rests on the
// package database alone, which a person reading it should know.
void tellMissingLists(const Whitelist& lists)
{
    std::string missing;
    const std::pair<bool, std::string_view> named[] = {
        {lists.whitelistedDevIDs().has_value(), layout::whiteListName},
        // Without its file the graylist is the one built into the daemon, so it is never absent.
        {existsAt(lists.directory() + "/" + std::string(layout::grayListName)), layout::grayListName},
        {lists.baselinedBinaries().has_value(), layout::installedAppsName},
        {lists.userApprovedBinaries().has_value(), layout::approvedBinariesName},
    };
    std::size_t found = 0;
    for (const auto& [present, name] : named) {
        found += present ? 1 : 0;
        if (!present) {
            missing += std::string(missing.empty() ? "" : ", ") + std::string(name);
        }
    }
    const std::string directory = visibleText(lists.directory());
    if (found == 0) {
        std::fprintf(stderr,
                     "tidewall-inspect: no trust lists found in %s (is Tidewall installed there?); only the package "
                     "database vouches for what is inspected\n",
                     directory.c_str());
    } else if (!missing.empty()) {
        std::fprintf(stderr, "tidewall-inspect: not found or not read in %s: %s; judged without %s\n", directory.c_str(),
                     missing.c_str(), found == 3 ? "it" : "them");
    }
}

// Bytes this process has read so far, from any file (/proc/self/io); none where it is not told.
std::optional<std::uint64_t> bytesReadSoFar()
{
    const auto text = readWholeFile("/proc/self/io");
    const std::size_t at = text ? text->find("rchar: ") : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(text->c_str() + at + 7, nullptr, 10);
}

// While a large file is judged (its digest reads all of it), the bytes read are shown.
class DigestProgress {
public:
    static constexpr std::uint64_t worthShowing = 64 << 20;

    DigestProgress(const std::string& path, std::uint64_t size) : line_("tidewall-inspect: reading " + visibleText(path), size)
    {
        const auto start = bytesReadSoFar();
        if (size < worthShowing || !start) {
            return;
        }
        watcher_ = std::thread([this, start = *start, size] {
            std::unique_lock lock(lock_);
            while (!done_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; })) {
                if (const auto now = bytesReadSoFar()) {
                    line_.update(std::min(*now - start, size));
                }
            }
            line_.clear();
        });
    }
    ~DigestProgress()
    {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
        }
        done_.notify_one();
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

private:
    ProgressLine line_;
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseToolArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "tidewall-inspect: %s\nusage: tidewall-inspect [--json] PATH...\n",
                     toolArgumentsProblem(argc, argv).c_str());
        return 2;
    }
    const bool json = arguments->json;

    Whitelist trustLists(layout::rooted(layout::daemonDirectory), Whitelist::FileWrites::keepFilesUnchanged);
    trustLists.loadItems();
    tellMissingLists(trustLists);

    bool allInspected = true;
    for (const auto& path : arguments->paths) {
        std::string failure;
        const auto file = platform::ExecutableFile::atPath(path, &failure);
        if (!file) {
            // Nothing was judged: a verdict such as "has a signing issue" would be untrue.
            allInspected = false;
            const std::string reason = whyNotInspected(path, failure);
            std::fprintf(stderr, "tidewall-inspect: %s: %s\n", visibleText(path).c_str(), reason.c_str());
            if (json) {
                std::fputs((Json{{"path", visibleText(path)}, {"error", reason}}.dump() + "\n").c_str(), stdout);
            }
            continue;
        }
        struct stat info {};
        const bool sized = fstat(file->fd(), &info) == 0;
        const BinaryPtr binary = [&] {
            DigestProgress progress(path, sized ? static_cast<std::uint64_t>(info.st_size) : 0);
            return Binary::init(*file, &trustLists);
        }();
        const auto stale = trustLists.takeStaleEntries();
        allInspected = allInspected && !binary->identifier.empty();
        const std::string text =
            json ? recordJson(path, *binary, stale).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"
                 : summary(path, *binary, stale);
        std::fputs(text.c_str(), stdout);
    }
    return allInspected ? 0 : 1;
}
