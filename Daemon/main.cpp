#include "Shared/Logging.h"

#include <cstdio>
#include <unistd.h>

int main(int, char**)
{
    if (geteuid() != 0) {
        logMsg(LOG_ERR, "must be run as r00t");
        std::printf("\nTIDEWALL ERROR: must be run as r00t\n\n");
        return 0;
    }
    return 0;
}
