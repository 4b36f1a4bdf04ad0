#pragma once
// Keeping a document's original in a store folder and putting it back, known by device and
// inode throughout: the original is read and linked only through the descriptor it was given
// by, its folder is reached again by the filesystem's handle rather than by its path, and every
// name is a single component in a folder held open.
#include "Platform/EventFile.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What is put back besides the contents, and what tells whether a file was changed.
struct FileFacts {
    std::uint64_t size = 0;
    std::uint32_t mode = 0; // permission bits only
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t accessedNs = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileFacts&) const = default;
};

// The regular file open at fd: its device and inode and its facts; none for anything else.
std::optional<std::pair<FileOnDevice, FileFacts>> regularFileFacts(int fd);

// Where the document open at fd lies: its folder's handle (hex) and its name there, checked to
// name that very file (device and inode) at the moment of asking; its path as the kernel gives
// it, for people.
struct DocumentPlace {
    std::string path;
    std::string folderHandle;
    std::string name;
};
std::optional<DocumentPlace> documentPlace(int fd, std::string& error);

// The filesystem's type by name ("ext4", "xfs", "btrfs", "tmpfs", ...) and whether originals
// can be kept on it (a copy shares its blocks or is made in the kernel, a link keeps the inode,
// folders have handles).
struct FilesystemKind {
    std::string name;
    bool keepsOriginals = false;
};
FilesystemKind filesystemKind(int fd);

// The mount point (as this process sees it) of the mount the open file is reached through.
std::optional<std::string> mountPointOf(int fd);
// The mount points of the filesystems that can keep originals (ext2/3/4, xfs, btrfs), as this
// process sees them. No other is touched: looking into an automount point would mount it.
std::vector<std::string> keepingMountPoints();

// A file or folder held open, closed when it goes.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int fd = -1) : fd_(fd) {}
    ~HeldDescriptor();
    HeldDescriptor(HeldDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldDescriptor& operator=(HeldDescriptor&& other) noexcept;
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
    bool held_ = false;
};

// A store folder, held open; none with the cause when it is not a folder that root alone owns
// and may enter (0700, root's), or, with create, cannot be made so (made 0700 root's when
// missing). Never follows a link at its last step.
HeldDescriptor openStoreFolder(const std::string& path, bool create, std::string& error);
// The device of an open file, of a path (its link not followed); 0 when it cannot be had.
std::uint64_t deviceOf(int fd);
std::uint64_t deviceAt(const std::string& path);

// How an original is kept: its blocks cloned, copied, or (when no copy could be made by the
// deadline) only its inode linked, which undoes a rename over it or an unlink but not a change
// in place.
enum class CopyMethod { reflink, copy, linkOnly };
// Its name in the index and the tool's listing ("reflink", "copy", "link"), and back.
std::string methodName(CopyMethod method);
std::optional<CopyMethod> methodNamed(const std::string& name);
// Makes copyName in the store (0600, root's) with the contents of source: a clone of its
// blocks where the filesystem has it, an in-kernel copy otherwise. Then linkName in the store,
// a hard link of source's own inode, so that no rename over the document or unlink frees it.
// A copy not done by the deadline is removed and the link alone made (linkOnly, timedOut set).
// The copy's contents are on the disk when it returns (its name is not: syncStore makes it so).
// None with the cause on failure (nothing left behind).
std::optional<CopyMethod> keepOriginal(int source, int storeFolder, const std::string& copyName,
                                       const std::string& linkName, std::chrono::steady_clock::time_point deadline,
                                       bool& timedOut, std::string& error);

// Whether the file linkName in the store is still the kept document, unchanged since it had
// these facts (same inode, same change time); and whether the document's name in its folder
// still holds that file.
struct DocumentNow {
    bool linkUnchanged = false; // the original inode is untouched since it was kept (its change time)
    // Its size and modification time are as kept: what an unlink or a rename over it leaves,
    // unlike a change in place (short of one that sets the time back, which its owner can).
    bool linkWritesUnchanged = false;
    bool nameHoldsIt = false;   // its name in its folder is still that inode
    bool folderFound = false;
};
DocumentNow documentNow(int storeFolder, const std::string& linkName, const FileOnDevice& document,
                        const FileFacts& facts, const std::string& folderHandle, const std::string& name);

// Puts copyName back as name in the folder known by folderHandle, with the facts' mode, owner
// and times; what held the name before is moved aside to "NAME.changed-<UTC time>" (a number
// added when that is taken), never deleted. copyName leaves the store. The aside name (empty
// when the name was free), or none with the cause.
std::optional<std::string> putBack(int storeFolder, const std::string& copyName, const FileOnDevice& copyFile,
                                   const std::string& folderHandle, const std::string& name, const FileFacts& facts,
                                   std::string& error);

// Whether two files of the store hold the same bytes.
bool sameContents(int storeFolder, const std::string& first, const std::string& second);
// The file copyName in the store: its device and inode; none when missing.
std::optional<FileOnDevice> storeFileIdentity(int storeFolder, const std::string& name);
// Removes a name from the store; false (errno) when it cannot, a missing one counting as gone.
bool removeFromStore(int storeFolder, const std::string& name);
// Removes a name from the store when it was made (or last linked) longer ago than age: a keep
// under way meanwhile, in this process or another, is left alone. Whether it went.
bool removeStaleFromStore(int storeFolder, const std::string& name, std::chrono::seconds age);
// Names in the store folder.
std::vector<std::string> storeNames(int storeFolder);

// The index of a store: a journal of lines appended in one write each, read whole. Holding the
// store's lock (flock) keeps the daemon and the tool from interleaving.
class StoreLock {
public:
    // Waits for the lock as long as it takes, or up to the deadline (then held() is false).
    explicit StoreLock(int storeFolder,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    bool held() const { return held_; }
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_;
    bool held_ = false;
};
bool appendToStoreFile(int storeFolder, const std::string& name, const std::string& text, std::string& error);
// The file's text from offset on; none with errno (ENOENT when missing).
std::optional<std::string> readStoreFile(int storeFolder, const std::string& name, std::uint64_t offset = 0);
// Puts the file's contents and the store's names on the disk, so that a power loss loses
// neither; false with the cause.
bool syncStore(int storeFolder, const std::string& name, std::string& error);
// Replaces the file whole (a temporary renamed over it, flushed).
bool replaceStoreFile(int storeFolder, const std::string& name, const std::string& text, std::string& error);

} // namespace platform
