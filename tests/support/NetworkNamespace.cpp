/*
 * Moves the calling thread into new network and mount namespaces and back. The constructor first
 * opens descriptors on the old namespaces, which the destructor needs for the return. Interfaces
 * are made with the ip command, which inherits the namespaces of the thread that starts it.
 */
#include "tests/support/NetworkNamespace.h"

#include "tests/support/MountNamespace.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

PrivateNetwork::PrivateNetwork()
    : formerNetwork_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)),
      formerMounts_(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC))
{
    // sysfs comes last: it shows the network namespace it is mounted from, and the private mounts
    // keep it off the host's /sys.
    entered_ = formerNetwork_ >= 0 && formerMounts_ >= 0 && unshare(CLONE_NEWNET) == 0 &&
               enterPrivateMountNamespace() && mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

PrivateNetwork::~PrivateNetwork()
{
    if (formerMounts_ >= 0) {
        setns(formerMounts_, CLONE_NEWNS);
        close(formerMounts_);
    }
    if (formerNetwork_ >= 0) {
        setns(formerNetwork_, CLONE_NEWNET);
        close(formerNetwork_);
    }
}

bool PrivateNetwork::setInterface(const std::string& name, const std::string& address)
{
    // A veth pair rather than a dummy interface: containers often lack the dummy driver.
    if (!std::filesystem::exists("/sys/class/net/" + name) &&
        std::system(("ip link add " + name + " type veth peer name " + name + "peer").c_str()) != 0) {
        return false;
    }
    return std::system(("ip link set " + name + " address " + address).c_str()) == 0;
}

bool PrivateNetwork::removeInterface(const std::string& name)
{
    // Deleting one end of a veth pair removes the other, so en0 takes en0peer with it.
    return std::system(("ip link delete " + name).c_str()) == 0;
}
