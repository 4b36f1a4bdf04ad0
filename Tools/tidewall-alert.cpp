// The alert program: shows one two-button alert on a session bus and ends with the answer as
// its exit status. The daemon starts it in a child that has already dropped to the desktop
// user, so it runs with none of the daemon's state; it is never to run as root. Its standard
// input is its channel to the daemon, which judges the notification server before the
// question is sent. Unreadable to the user, it is out of reach of the user's processes from
// its first instruction (no tracing, no reading of its memory); it stays non-dumpable.
//   tidewall-alert BUS-ADDRESS HEADER BODY ICON DEFAULT-BUTTON ALTERNATE-BUTTON
#include "Platform/DesktopAlert.h"

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (prctl(PR_SET_DUMPABLE, 0) != 0) {
        return platform::cannotRunAlertProgram;
    }
    if (geteuid() == 0 || getuid() == 0) {
        return platform::cannotBecomeUser;
    }
    if (argc != 7) {
        return platform::badAlertArguments;
    }
    platform::DesktopAlert alert;
    alert.header = argv[2];
    alert.iconPath = argv[4];
    alert.defaultButton = argv[5];
    alert.alternateButton = argv[6];
    return platform::showOnSessionBus(argv[1], alert, argv[3], STDIN_FILENO);
}
