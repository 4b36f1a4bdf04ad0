/*
 * Checks for a display, runs the event loop with one delegate and passes on its exit status.
 */
#include "Installer/ApplicationMain.h"

#include "Installer/AppDelegate.h"
#include "Installer/InstallerExceptions.h"
#include "Shared/Logging.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int applicationMain(int argc, char** argv)
{
    // Comes before QApplication, which aborts the process when it finds no usable display.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        logMsg(LOG_ERR, "failed to show the installer's window (no display: is the polkit action for it installed?)");
        return -1;
    }
    QApplication application(argc, argv);
    AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    const int status = QApplication::exec();
    if (hasParkedThread()) {
        // _Exit flushes no streams, so buffered output is written first.
        std::fflush(nullptr);
        std::_Exit(-1);
    }
    return status;
}
