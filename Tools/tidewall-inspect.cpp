// tidewall-inspect [--json] PATH...: what the daemon would decide about each executable, classified
// against the trust lists in the daemon directory (under TIDEWALL_ROOT when set). It never
// changes the daemon's files: a stale list entry it meets is reported, not rewritten. Each path
// is judged as a process started from it would be: the regular file that exec reaches (links
// followed), known by the name the kernel gives that file. Anything else (missing, a FIFO, a
// device) is unreadable, and is never opened in a way that could wait.
// Exit status: 0 when every path was inspected, 1 otherwise, 2 for a usage error.
#include "Daemon/Binary.h"
#include "Daemon/Whitelist.h"
#include "Shared/InstalledLayout.h"
#include "Shared/ToolArguments.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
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

Json recordJson(const std::string& path, const Binary& binary, const std::vector<Whitelist::StaleEntry>& stale,
                const std::string& failure)
{
    Json object = {
        {"path", path},
        {"file", binary.path},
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
    if (!failure.empty()) {
        object["error"] = failure;
    }
    return object;
}

std::string summary(const std::string& path, const Binary& binary, const std::vector<Whitelist::StaleEntry>& stale,
                    const std::string& failure)
{
    std::string text = path + (failure.empty() ? "" : " (" + failure + ")") + "\n";
    if (binary.path != path) {
        text += "  file: " + binary.path + "\n";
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

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseToolArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "usage: tidewall-inspect [--json] PATH...\n");
        return 2;
    }
    const bool json = arguments->json;

    Whitelist trustLists(layout::rooted(layout::daemonDirectory), Whitelist::FileWrites::keepFilesUnchanged);
    trustLists.loadItems();

    bool allInspected = true;
    for (const auto& path : arguments->paths) {
        std::string failure;
        const auto file = platform::ExecutableFile::atPath(path, &failure);
        const BinaryPtr binary = file ? Binary::init(*file, &trustLists) : Binary::init(path, &trustLists);
        const auto stale = trustLists.takeStaleEntries();
        allInspected = allInspected && file && !binary->identifier.empty();
        const std::string text =
            json ? recordJson(path, *binary, stale, failure).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"
                 : summary(path, *binary, stale, failure);
        std::fputs(text.c_str(), stdout);
    }
    return allInspected ? 0 : 1;
}
