// The daemon's entry: checks, then start-up in its fixed order, then the main loop for good.
// Every way out ends with status 0.
#include "Daemon/DaemonGlobals.h"
#include "Daemon/DaemonVersion.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Daemon/Startup.h"
#include "Daemon/UpdateCheck.h"
#include "Daemon/Whitelist.h"
#include "Platform/MainLoop.h"
#include "Platform/PackageDatabase.h"
#include "Platform/ProcessQueries.h"
#include "Shared/Exception.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (!platform::runsAsRoot()) {
        logMsg(LOG_ERR, "must be run as r00t");
        std::printf("\nTIDEWALL ERROR: must be run as r00t\n\n");
        return 0;
    }

    installExceptionHandlers(getDaemonVersion());

    if (!isSupportedOS()) {
        logMsg(LOG_ERR, "unsupported OS (requires OS X 10.8+)");
        return 0;
    }

    if (argc == 2 && std::strcmp(argv[1], "-reset") == 0) {
        reset();
        return 0;
    }

    if (!initPaths()) {
        logMsg(LOG_ERR, "failed to initialize paths");
        return 0;
    }

    // The trust lists, before any monitor starts: nothing else touches them yet.
    whitelist = std::make_shared<Whitelist>();
    whitelist->baseline();
    whitelist->loadItems();

    if (!initUserName()) {
        logMsg(LOG_ERR, "failed to initialize callback for login/logout events");
        return 0;
    }

    logDirect("BRIGHTMOOR TIDEWALL?: completed initializations; monitoring engaging\n");

    // An upgrade rewrites packaged programs and their digests together: the index follows.
    platform::followSystemPackageDatabase();
    processMonitor = std::make_shared<ProcMonitor>();
    processMonitor->start();
    // Offenders an earlier run left suspended are asked about again; then the file monitor's
    // thread holds the only reference to it.
    auto fileMonitor = std::make_shared<FSMonitor>();
    fileMonitor->eventQueue->askAgainAboutSuspended(*processMonitor);
    std::thread([monitor = std::move(fileMonitor)] { monitor->monitor(); }).detach();

    // The update check waits for a console user on its own thread and ends after one check.
    std::thread([] { checkForUpdate(); }).detach();

    platform::runMainLoop();
    consoleUserName.store(nullptr);
    return 0;
}
