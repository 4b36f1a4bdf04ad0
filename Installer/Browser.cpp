/*
 * Finds the ordinary user behind the root process and opens pages as that user, either waiting for
 * the result or on a pool thread.
 */
#include "Installer/Browser.h"

#include "Platform/OpenURL.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// The invoking user, or none with the cause logged.
std::optional<uid_t> userToOpen(const std::string& url)
{
    const auto uid = invokingUser();
    if (!uid) {
        logMsg(LOG_ERR, "failed to open " + url + " (no user to open it as: PKEXEC_UID or SUDO_UID must name an ordinary user)");
    }
    return uid;
}

} // namespace

std::optional<uid_t> invokingUser()
{
    const char* value = std::getenv("PKEXEC_UID");
    if (!value) {
        value = std::getenv("SUDO_UID");
    }
    if (!value || *value == '\0') {
        return std::nullopt;
    }
    uid_t uid = 0;
    const char* end = value + std::strlen(value);
    // Text left over, as in "1000x", fails the first test. A number too large for uid_t is read to
    // its end but leaves uid at 0, so the second test rejects it.
    if (std::from_chars(value, end, uid).ptr != end || uid == 0) {
        return std::nullopt;
    }
    return uid;
}

bool openInBrowser(const std::string& url)
{
    const auto uid = userToOpen(url);
    return uid && platform::openURL(url, *uid, layout::rootPrefix());
}

PageOpener::~PageOpener()
{
    pool_.waitForDone();
}

bool PageOpener::open(const std::string& url)
{
    const auto uid = userToOpen(url);
    if (!uid) {
        return false;
    }
    // The task holds its own copies because the caller's string may be gone when it runs. Its
    // result is dropped, so true means only that it was queued.
    pool_.start([url, uid = *uid, rootPrefix = layout::rootPrefix()] { platform::openURL(url, uid, rootPrefix); });
    return true;
}
