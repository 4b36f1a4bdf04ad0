#include "tests/support/LoopFilesystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The smallest size each mkfs accepts, with room for the tests' documents.
constexpr off_t imageSize = off_t{320} << 20;

// A free loop device bound to the image, going away by itself at its last close once unmounted.
int attach(const std::string& image, std::string& failure)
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
            close(device); // taken by another test meanwhile: the next free one
            device = -1;
        }
    }
    if (device < 0) {
        failure = std::string("no loop device could be had (") + std::strerror(errno) + ")";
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

LoopFilesystem::LoopFilesystem(const std::string& type, const std::string& mountPoint) : type_(type)
{
    std::filesystem::create_directories(mountPoint);
    if (make(type, mountPoint + ".img")) {
        mount(mountPoint);
    }
}

LoopFilesystem::LoopFilesystem(const std::string& type)
    : imageFolder_(std::make_unique<TempDirectory>()), type_(type)
{
    make(type, imageFolder_->path() + "/" + type + ".img");
}

bool LoopFilesystem::make(const std::string& type, const std::string& image)
{
    image_ = image;
    {
        std::ofstream file(image_, std::ios::binary | std::ios::trunc);
    }
    if (truncate(image_.c_str(), imageSize) != 0) {
        failure_ = "cannot make the image " + image_;
        return false;
    }
    const std::string quiet = " >/dev/null 2>&1";
    const std::string mkfs = type == "xfs"     ? "mkfs.xfs -q -f "
                             : type == "btrfs" ? "mkfs.btrfs -q -f "
                                               : "mkfs.ext4 -q -F ";
    if (std::system((mkfs + "'" + image_ + "'" + quiet).c_str()) != 0) {
        failure_ = mkfs + "failed (is its package installed?)";
        return false;
    }
    device_ = attach(image_, failure_);
    return device_ >= 0;
}

LoopFilesystem::~LoopFilesystem()
{
    if (mounted_) {
        umount2(mountPoint_.c_str(), MNT_DETACH); // the loop device is freed with its last use
    }
    if (device_ >= 0) {
        close(device_);
    }
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
}

bool LoopFilesystem::mount(const std::string& mountPoint)
{
    if (device_ < 0) {
        return false;
    }
    std::filesystem::create_directories(mountPoint);
    // The device through this process's own descriptor: the /dev in view may not have it.
    const std::string source = "/proc/self/fd/" + std::to_string(device_);
    if (::mount(source.c_str(), mountPoint.c_str(), type_.c_str(), 0, nullptr) != 0) {
        failure_ = "mounting " + type_ + " at " + mountPoint + " failed (" + std::strerror(errno) + ")";
        return false;
    }
    mountPoint_ = mountPoint;
    mounted_ = true;
    return true;
}
