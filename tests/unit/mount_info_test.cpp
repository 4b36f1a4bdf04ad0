// Reading the mount table that decides which filesystems the live file-event source watches.
#include "Platform/FileEvents.h"

#include <gtest/gtest.h>

using platform::isWatchedFilesystemType;
using platform::MountEntry;
using platform::parseMountInfo;

TEST(MountInfo, ReadsDeviceRootMountPointTypeAndReadOnlyState)
{
    // The number of fields before the lone "-" varies: none, one or two optional ones follow the
    // mount options here. A parser has to look for the separator instead of counting columns to
    // reach the type.
    const std::string text =
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
        "40 28 8:17 /photos /media/My\\040Disk rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
        "41 28 7:3 / /snap/core/1 ro,nodev - squashfs /dev/loop3 ro,errors=continue\n"
        "this line is not a mount\n"
        "42 28 0:50 / /mnt/short rw - tmpfs\n";
    const std::vector<MountEntry> mounts = parseMountInfo(text);
    // Five lines give three entries. The sentence is skipped, and so is the tmpfs line, which
    // stops after the type and lacks the source and options that the other lines have. Neither
    // ends the parsing.
    ASSERT_EQ(mounts.size(), 3u);

    EXPECT_EQ(mounts[0].device, "254:0");
    EXPECT_EQ(mounts[0].root, "/");
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_FALSE(mounts[0].readOnly);

    EXPECT_EQ(mounts[1].root, "/photos");
    EXPECT_EQ(mounts[1].mountPoint, "/media/My Disk") << "octal escapes are undone";
    EXPECT_EQ(mounts[1].fsType, "vfat") << "optional fields before the separator are stepped over";

    EXPECT_TRUE(mounts[2].readOnly) << "the filesystem's own options decide, not the mount's";
}

TEST(MountInfo, WatchesLocalFilesystemsButNotPseudoOrNetworkOnes)
{
    // The "fuse" prefix cannot decide by itself: fuseblk is watched, while fuse.sshfs below is
    // not.
    for (const char* watched : {"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3", "fuseblk", "tmpfs"}) {
        EXPECT_TRUE(isWatchedFilesystemType(watched)) << watched;
    }
    for (const char* unwatched : {"proc", "sysfs", "devpts", "cgroup2", "debugfs", "nfs4", "cifs", "fuse.sshfs"}) {
        EXPECT_FALSE(isWatchedFilesystemType(unwatched)) << unwatched;
    }
}
