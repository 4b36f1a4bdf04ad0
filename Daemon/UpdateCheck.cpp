/*
 * Waits until someone has the console, fetches the published product list once, and offers the
 * product page when the version in it orders after the daemon's own. checkForUpdate drives the
 * sequence: isNewVersion obtains the version from getLatestVersion and passes it to
 * compareVersions, and offerUpgrade runs only if the answer is true. A missing or misshapen list
 * travels back as an empty optional and ends the check without a notice. The console user is
 * loaded afresh at each use, because it can change while the thread sleeps or fetches.
 */
#include "Daemon/UpdateCheck.h"

#include "Daemon/DaemonVersion.h"
#include "Platform/DesktopAlert.h"
#include "Platform/HttpFetch.h"
#include "Platform/OpenURL.h"
#include "Platform/UserSession.h"
#include "Shared/Settings.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace {

constexpr auto checkInterval = std::chrono::seconds(10);
// The product list is a few lines; anything much larger is not it.
constexpr size_t maximumListSize = 1 << 20;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares two runs of digits as numbers of any length.
int compareNumbers(std::string_view a, std::string_view b)
{
    // An all-zero or empty run finds no other digit, and min turns that npos into the full length.
    // "0" and "000" thus both become empty and compare equal.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer run is the larger number: "10" beats "9" by 2 digits to 1.
    // Nothing is converted to an integer, so no run can overflow.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

void offerUpgrade(const std::string& userName, const std::string& latestVersion, const Alerter& alerter)
{
    const platform::DesktopAlert alert = alerter.alert("a new version (" + latestVersion + ") is available!",
                                                       "currently, you have version " + getDaemonVersion() + " installed",
                                                       "Upgrade", "Ignore");
    if (alert.show(userName) != platform::AlertAnswer::defaultButton) {
        return;
    }
    // An unknown user name opens nothing, since there is no uid to open the page as.
    if (const std::optional<platform::UserIdentity> user = platform::lookUpUser(userName)) {
        platform::openURL(settings::productPageURL(), user->uid, alerter.rootPrefix);
    }
}

} // namespace

// Walks both strings together: "1.10.0" against "1.9.0" agrees on "1" and ".", then compares 10
// with 9 and returns a positive value. "1.2" runs out before "1.2.0" and gives 0 - 1 = -1.
int compareVersions(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const size_t runA = i;
            const size_t runB = j;
            while (i < a.size() && isDigit(a[i])) {
                ++i;
            }
            while (j < b.size() && isDigit(b[j])) {
                ++j;
            }
            if (const int order = compareNumbers(a.substr(runA, i - runA), b.substr(runB, j - runB)); order != 0) {
                return order;
            }
        } else {
            // A digit facing a non-digit also lands here. The unsigned casts make bytes above 127
            // order after ASCII, whether or not char is signed.
            if (a[i] != b[j]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            }
            ++i;
            ++j;
        }
    }
    // What remains on one side orders it after the other.
    return (i < a.size()) - (j < b.size());
}

std::optional<std::string> getLatestVersion()
{
    try {
        const std::optional<std::string> body = platform::fetchDocument(settings::productListURL(), maximumListSize);
        if (!body) {
            return std::nullopt;
        }
        // With exceptions turned off, malformed text yields a discarded value, which fails the
        // object test below.
        const nlohmann::json list = nlohmann::json::parse(*body, nullptr, false);
        if (!list.is_object()) {
            return std::nullopt;
        }
        const auto product = list.find("Tidewall?");
        if (product == list.end() || !product->is_object()) {
            return std::nullopt;
        }
        const auto version = product->find("version");
        if (version == product->end() || !version->is_string()) {
            return std::nullopt;
        }
        return version->get<std::string>();
    } catch (...) {
        return std::nullopt; // whatever the document held, the thread goes on
    }
}

bool isNewVersion(std::string& latestVersion)
{
    const std::optional<std::string> latest = getLatestVersion();
    if (!latest) {
        return false;
    }
    latestVersion = *latest;
    return compareVersions(getDaemonVersion(), *latest) < 0;
}

void checkForUpdate(const ConsoleUserName& consoleUser, const Alerter& alerter,
                    const std::function<void(std::chrono::seconds)>& sleepFor)
{
    // The pause comes before the first look, so even with someone already logged in the fetch
    // starts after two pauses, 20 seconds.
    do {
        sleepFor(checkInterval);
    } while (!consoleUser.load());
    sleepFor(checkInterval);

    std::string latestVersion;
    if (!isNewVersion(latestVersion)) {
        return;
    }
    // Whoever has the console now gets the notice; nobody there, no notice.
    if (const std::shared_ptr<const std::string> userName = consoleUser.load()) {
        // The shared pointer keeps this name alive while the alert is open, even if the console
        // changes hands.
        offerUpgrade(*userName, latestVersion, alerter);
    }
}

void checkForUpdate(const ConsoleUserName& consoleUser, const Alerter& alerter)
{
    checkForUpdate(consoleUser, alerter, [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); });
}
