#include "Shared/Settings.h"

#include "Shared/Logging.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace settings {
namespace {

std::string fromEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    return value && *value ? value : fallback;
}

// A whole number from 1 in the environment variable, or the fallback (logged when it is set
// to anything else).
long long wholeNumberFrom(const char* name, const char* unit, long long fallback)
{
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return fallback;
    }
    long long number = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, number);
    if (error != std::errc() || stop != end || number < 1) {
        logMsg(LOG_ERR, std::string("ignoring ") + name + " \"" + value + "\" (not a whole number of " + unit +
                            " from 1); using " + std::to_string(fallback));
        return fallback;
    }
    return number;
}

} // namespace

std::string productListURL()
{
    return fromEnvironment("TIDEWALL_PRODUCT_LIST_URL", "https://brightmoor.example/products.json");
}

std::string productPageURL()
{
    return fromEnvironment("TIDEWALL_PRODUCT_PAGE_URL", "https://brightmoor.example/products/tidewall.html");
}

std::string errorHelpURL()
{
    return fromEnvironment("TIDEWALL_ERROR_HELP_URL", "https://brightmoor.example/help/error.html");
}

std::string donationURL()
{
    return fromEnvironment("TIDEWALL_DONATION_URL", "https://brightmoor.example/donate.html");
}

std::chrono::seconds alertHoldLimit()
{
    return std::chrono::seconds(wholeNumberFrom("TIDEWALL_ALERT_HOLD_SECONDS", "seconds", 600));
}

std::uint64_t keptOriginalsLimit()
{
    const long long mebibytes = wholeNumberFrom("TIDEWALL_KEPT_ORIGINALS_MIB", "MiB", 2048);
    return static_cast<std::uint64_t>(std::min(mebibytes, 1LL << 30)) << 20;
}

std::chrono::seconds keptOriginalsTime()
{
    return std::chrono::seconds(wholeNumberFrom("TIDEWALL_KEPT_ORIGINALS_SECONDS", "seconds", 24 * 3600));
}

ProcessSource processSource()
{
    const char* value = std::getenv("TIDEWALL_PROCESS_SOURCE");
    if (!value || !*value || std::strcmp(value, "tracepoints") == 0) {
        return ProcessSource::tracepoints;
    }
    if (std::strcmp(value, "connector") == 0) {
        return ProcessSource::connector;
    }
    logMsg(LOG_ERR, std::string("ignoring TIDEWALL_PROCESS_SOURCE \"") + value +
                        "\" (neither tracepoints nor connector); using tracepoints");
    return ProcessSource::tracepoints;
}

bool keepsOriginals()
{
    return fromEnvironment("TIDEWALL_KEEP_ORIGINALS", "") != "0";
}

std::vector<std::string> protectedFolders()
{
    std::vector<std::string> folders;
    const std::string value = fromEnvironment("TIDEWALL_PROTECTED_FOLDERS", "");
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t end = std::min(value.find(':', start), value.size());
        const std::string folder = value.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') {
            folders.push_back(folder);
        } else if (!folder.empty()) {
            logMsg(LOG_ERR, "ignoring \"" + folder + "\" in TIDEWALL_PROTECTED_FOLDERS (not an absolute path)");
        }
        start = end + 1;
    }
    return folders;
}

} // namespace settings
