// Writes the systemd unit the package ships, derived from the launch-daemon property list
// exactly as the installer derives the unit it writes, so both install the same service.
// usage: tw_write_systemd_unit PLIST OUTPUT
#include "Shared/AtomicFile.h"
#include "Shared/LaunchItem.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLIST OUTPUT\n", argv[0]);
        return 2;
    }
    const auto service = readLaunchItem(argv[1]);
    if (!service) {
        std::fprintf(stderr, "%s: %s is not a usable launch item\n", argv[0], argv[1]);
        return 1;
    }
    if (!writeFileAtomically(argv[2], systemdUnitText(*service), 0644)) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
