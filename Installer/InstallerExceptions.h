#pragma once
// The installer's crash handlers: the shared report, then the error window. A crash on the
// main thread opens the error-help page and ends the application; on another thread the
// window is shown and that thread is parked for good while the user reads it.
#include "Installer/ErrorInfo.h"
#include "Shared/Exception.h"

// Installs the shared handlers with the installer's version and the reaction below. Records
// the calling thread as the main thread.
void installInstallerExceptionHandlers();

// The error window's description of a crash.
ErrorInfo crashErrorInfo(const CrashDescription& crash);
