#pragma once
// The installer's crash handlers: the shared report, then the error window. A crash on the
// main thread opens the error-help page and ends the application; on another thread the
// window is shown and that thread is parked for good while the user reads it.
#include "Installer/ErrorInfo.h"
#include "Shared/Exception.h"

#include <functional>

// The application a crash is shown in: its error window, and its end.
class CrashWindows {
public:
    virtual ~CrashWindows() = default;
    virtual void displayErrorWindow(const ErrorInfo& errorInfo) = 0;
    virtual void terminate(int status) = 0;
};

// Installs the shared handlers with the installer's version and the reaction below, which
// asks application for the running application at the moment of the crash (null once there
// is none). Records the calling thread as the main thread.
void installInstallerExceptionHandlers(std::function<CrashWindows*()> application);

// The reaction the handlers run on the crashing thread. On the main thread it opens the
// error-help page, asks the application to end and returns; on another thread it shows the
// error window and never returns.
void showCrash(const CrashDescription& crash);

// True once a crashed thread has been parked: it never ends, so nothing may wait for it.
bool hasParkedThread();

// The error window's description of a crash.
ErrorInfo crashErrorInfo(const CrashDescription& crash);
