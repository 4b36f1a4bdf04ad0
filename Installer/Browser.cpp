#include "Installer/Browser.h"

#include "Platform/OpenURL.h"
#include "Shared/Logging.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

bool openInBrowser(const std::string& url)
{
    const char* value = std::getenv("PKEXEC_UID");
    uid_t uid = 0;
    const char* end = value ? value + std::strlen(value) : nullptr;
    if (!value || std::from_chars(value, end, uid).ptr != end || *value == '\0' || uid == 0) {
        logMsg(LOG_ERR, "failed to open " + url + " (no user to open it as: PKEXEC_UID is not an ordinary user)");
        return false;
    }
    return openURL(url, uid);
}
