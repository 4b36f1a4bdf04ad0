#include "Installer/InstallerExceptions.h"

#include "Installer/Browser.h"
#include "Installer/InstallerBundle.h"
#include "Shared/Settings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <utility>

namespace {

pthread_t mainThread;
std::atomic<bool> threadParked{false};
// Set once, before the handlers are, by the thread that installs them.
std::function<CrashWindows*()> runningApplication;

} // namespace

void showCrash(const CrashDescription& crash)
{
    CrashWindows* delegate = runningApplication ? runningApplication() : nullptr;
    if (pthread_equal(pthread_self(), mainThread)) {
        // No window can be shown once the main thread has crashed: the help page is opened
        // instead, and the process ends when this returns.
        if (delegate) {
            openInBrowser(settings::errorHelpURL());
            delegate->terminate(0);
        }
        return;
    }
    // Marked before the window is asked for, so that however soon the user leaves it, the
    // application knows not to wait for this thread.
    threadParked = true;
    if (delegate) {
        delegate->displayErrorWindow(crashErrorInfo(crash));
    }
    // Returning would end the process under the window (or re-run a fault): stay here.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

ErrorInfo crashErrorInfo(const CrashDescription& crash)
{
    std::string detail = crash.exceptionName;
    if (crash.fromSignal) {
        char text[64];
        std::snprintf(text, sizeof text, "si_signo: %d / rip: %p", crash.signalNumber,
                      reinterpret_cast<void*>(crash.instructionPointer));
        detail = text;
    }
    return {"ERROR: unrecoverable fault", detail, settings::errorHelpURL(), true};
}

bool hasParkedThread()
{
    return threadParked;
}

void installInstallerExceptionHandlers(std::function<CrashWindows*()> application)
{
    mainThread = pthread_self();
    runningApplication = std::move(application);
    installExceptionHandlers(getAppVersion().value_or(""), showCrash);
}
