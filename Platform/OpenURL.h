#pragma once
// Opening a web page in a desktop user's session.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// Runs xdg-open on url as the user with this uid (never as root), in that user's session:
// their home, runtime directory, session bus and display. Waits a few seconds at most: an
// opener that keeps a browser in the foreground is left running on its own. The session's
// runtime directory lies under rootPrefix ("" for the machine itself). True when the opener
// started and reported no failure in that time.
bool openURL(const std::string& url, uid_t uid, std::string_view rootPrefix);

} // namespace platform
