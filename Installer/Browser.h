#pragma once
// Web pages from the installer. It runs as root, so a page is opened as the user who asked for
// it to run, as pkexec (PKEXEC_UID) or else sudo (SUDO_UID) reports them, never as root.
#include <QThreadPool>

#include <optional>
#include <string>
#include <sys/types.h>

// The uid that PKEXEC_UID, or when it is unset SUDO_UID, names; none when that is not an
// ordinary user's (missing, not a number, or root).
std::optional<uid_t> invokingUser();

// Opens the page as the invoking user and returns once the opener has it (a few seconds at
// most). False (logged) when no such user is known or the opener failed.
bool openInBrowser(const std::string& url);

// Opens pages off the calling thread, so that a window stays responsive while the opener runs.
// Ending waits for the pages still being handed over, so that a page asked for just before the
// application ends still opens.
class PageOpener {
public:
    ~PageOpener();

    // False (logged) at once when no invoking user is known; otherwise the page is handed over
    // in the background.
    bool open(const std::string& url);

private:
    QThreadPool pool_;
};
