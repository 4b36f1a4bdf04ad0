#include "tests/support/LoopFilesystem.h"

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool run(const std::vector<std::string>& arguments, std::string& error)
{
    const ProgramResult result = runProgram(ProgramRun{arguments});
    if (result.exitStatus != 0) {
        error = arguments.front() + " failed (" + std::to_string(result.exitStatus) + "): " + result.standardError;
        return false;
    }
    return true;
}

// A free loop device bound to the image, going away by itself at its last close.
int attach(const std::string& image, std::string& error)
{
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int device = -1;
    for (int attempt = 0; attempt < 20 && backing >= 0 && control >= 0 && device < 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        device = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (device >= 0 && ioctl(device, LOOP_CONFIGURE, &config) != 0) {
            close(device); // taken by another meanwhile: the next free one
            device = -1;
        }
    }
    if (device < 0) {
        error = std::string("no loop device could be had (") + std::strerror(errno) + ")";
    }
    if (backing >= 0) {
        close(backing);
    }
    if (control >= 0) {
        close(control);
    }
    return device;
}

} // namespace

LoopFilesystem::LoopFilesystem(const std::string& type, unsigned megabytes) : type_(type)
{
    const std::string image = imageFolder_.path() + "/" + type + ".img";
    // Each maker's own way of saying "quietly, over whatever is there".
    const std::vector<std::string> make = type == "ext4" ? std::vector<std::string>{"/sbin/mkfs.ext4", "-q", "-F", image}
                                                         : std::vector<std::string>{"/sbin/mkfs." + type, "-q", "-f", image};
    if (run({"/usr/bin/truncate", "-s", std::to_string(megabytes) + "M", image}, error_) && run(make, error_)) {
        device_ = attach(image, error_);
    }
}

LoopFilesystem::~LoopFilesystem()
{
    if (!mountPoint_.empty()) {
        // Lazily, should a program of the test still hold a file there.
        umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    if (device_ >= 0) {
        close(device_);
    }
}

bool LoopFilesystem::mount(const std::string& mountPoint)
{
    if (device_ < 0) {
        return false;
    }
    std::filesystem::create_directories(mountPoint);
    // The device through this process's descriptor: the /dev in view may not have it.
    const std::string source = "/proc/self/fd/" + std::to_string(device_);
    if (::mount(source.c_str(), mountPoint.c_str(), type_.c_str(), 0, nullptr) != 0) {
        error_ = "mounting " + type_ + " at " + mountPoint + " failed (" + std::strerror(errno) + ")";
        return false;
    }
    mountPoint_ = mountPoint;
    return true;
}
