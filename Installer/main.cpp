#include "Installer/ApplicationMain.h"
#include "Installer/Configure.h"
#include "Installer/InstallerBundle.h"
#include "Installer/SpawnSelfAsRoot.h"
#include "Shared/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int runCommandLine(const char* option)
{
    // Every cause of a failure is shown on the terminal as well as in the log (which may not
    // exist without a system log daemon).
    setenv("TIDEWALL_LOG_STDERR", "1", 0);
    if (geteuid() != 0) {
        std::printf("\nTIDEWALL? ERROR: '%s' option, requires root\n\n", option);
        return -1;
    }
    const bool install = std::strcmp(option, "-install") == 0;
    if (!install && std::strcmp(option, "-uninstall") != 0) {
        std::printf("\nTIDEWALL? ERROR: '%s', is an invalid option\n\n", option);
        return -1;
    }
    if (!Configure().configure(install ? Configure::actionInstall : Configure::actionUninstall)) {
        std::printf("\nTIDEWALL? ERROR: install failed\n\n");
        return -1;
    }
    std::printf(install ? "TIDEWALL?: install ok!\n" : "TIDEWALL?: uninstall ok!\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The process-serial-number argument a desktop may add counts as no option.
    if (argc >= 2 && std::strncmp(argv[1], "-psn_", 5) != 0) {
        return runCommandLine(argv[1]);
    }
    if (geteuid() != 0) {
        // The executable's real path, so pkexec runs exactly this program whatever the
        // working directory or PATH of the root copy.
        if (!spawnSelfAsRoot(installerBundle::executablePath().c_str())) {
            logMsg(LOG_ERR, "failed to spawn self as r00t");
            return -1;
        }
        return 0;
    }
    return applicationMain(argc, argv);
}
