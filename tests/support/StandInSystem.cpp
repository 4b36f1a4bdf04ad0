/*
 * Makes the folders of an overlay, then mounts it over /usr/bin. makeStandInFolders has to run
 * first, because the mount needs its bin and work folders.
 */
#include "tests/support/StandInSystem.h"

#include "tests/support/MountNamespace.h"

#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>

std::string makeStandInFolders(const std::string& folder)
{
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/work");
    std::filesystem::create_directories(folder + "/bin");
    return folder + "/bin";
}

bool enterStandInSystem(const std::string& folder, const SystemctlStandIn& systemctl)
{
    const std::string overlay = "lowerdir=/usr/bin,upperdir=" + folder + "/bin,workdir=" + folder + "/work";
    // The chain stops at the first failure, so nothing is mounted unless the private namespace was
    // entered.
    return enterPrivateMountNamespace() && mountTmpfs("/run/systemd") && mkdir("/run/systemd/system", 0755) == 0 &&
           mount("overlay", "/usr/bin", "overlay", 0, overlay.c_str()) == 0 &&
           bindMount(systemctl.program(), "/usr/bin/systemctl");
}
