#include "Platform/OriginalCopies.h"

#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"
#include "Shared/FileContents.h"
#include "Shared/AtomicFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <memory>
#include <cstdlib>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

std::string errorText(int error)
{
    return std::strerror(error);
}

std::int64_t nanoseconds(const struct timespec& when)
{
    return std::int64_t{when.tv_sec} * 1'000'000'000 + when.tv_nsec;
}

struct timespec timespecOf(std::int64_t ns)
{
    struct timespec when {};
    when.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (when.tv_nsec < 0) {
        when.tv_nsec += 1'000'000'000;
        --when.tv_sec;
    }
    return when;
}

FileFacts factsOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint32_t>(status.st_mode & 07777),
            status.st_uid, status.st_gid, nanoseconds(status.st_atim), nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

bool isSingleName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string toHex(const unsigned char* bytes, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::optional<std::string> fromHex(const std::string& text)
{
    if (text.size() % 2) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// The handle as text: its type (8 hex digits) then its bytes.
std::optional<std::string> handleOf(int folder)
{
    std::array<unsigned char, sizeof(struct file_handle) + MAX_HANDLE_SZ> space{};
    auto* handle = reinterpret_cast<struct file_handle*>(space.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(folder, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
        return std::nullopt;
    }
    const auto type = static_cast<std::uint32_t>(handle->handle_type);
    const unsigned char typeBytes[4] = {static_cast<unsigned char>(type >> 24), static_cast<unsigned char>(type >> 16),
                                        static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type)};
    return toHex(typeBytes, 4) + toHex(handle->f_handle, handle->handle_bytes);
}

// The folder the handle names, on the store's filesystem; -1 with errno.
int openFolderByHandle(int storeFolder, const std::string& text)
{
    const auto bytes = fromHex(text);
    if (!bytes || bytes->size() < 4 || bytes->size() - 4 > MAX_HANDLE_SZ) {
        errno = EINVAL;
        return -1;
    }
    std::array<unsigned char, sizeof(struct file_handle) + MAX_HANDLE_SZ> space{};
    auto* handle = reinterpret_cast<struct file_handle*>(space.data());
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
    handle->handle_type = static_cast<int>((std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                           (std::uint32_t{raw[2]} << 8) | raw[3]);
    handle->handle_bytes = static_cast<unsigned>(bytes->size() - 4);
    std::memcpy(handle->f_handle, raw + 4, handle->handle_bytes);
    const int folder = open_by_handle_at(storeFolder, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 && errno == ESTALE) {
        errno = ENOENT;
    }
    return folder;
}

std::vector<MountEntry> mountTable()
{
    const auto text = readWholeFile("/proc/self/mountinfo");
    return text ? parseMountInfo(*text) : std::vector<MountEntry>{};
}

} // namespace

std::optional<std::pair<FileOnDevice, FileFacts>> regularFileFacts(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return std::pair{FileOnDevice{status.st_dev, status.st_ino}, factsOf(status)};
}

std::optional<DocumentPlace> documentPlace(int fd, std::string& error)
{
    struct stat document {};
    if (fstat(fd, &document) != 0) {
        error = errorText(errno);
        return std::nullopt;
    }
    const auto path = getDescriptorPath(fd);
    if (!path || path->empty() || path->front() != '/') {
        error = "the document's name cannot be told";
        return std::nullopt;
    }
    const auto slash = path->rfind('/');
    DocumentPlace place{*path, "", path->substr(slash + 1)};
    const std::string folderPath = slash == 0 ? "/" : path->substr(0, slash);
    if (!isSingleName(place.name)) {
        error = "the document has no name of its own";
        return std::nullopt;
    }
    const HeldDescriptor folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    if (folder.fd() < 0 || fstatat(folder.fd(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != document.st_dev || named.st_ino != document.st_ino) {
        // Deleted (its name shows " (deleted)") or renamed meanwhile.
        error = "the document is no longer at " + *path;
        return std::nullopt;
    }
    const auto handle = handleOf(folder.fd());
    if (!handle) {
        error = "its folder has no handle (" + errorText(errno) + ")";
        return std::nullopt;
    }
    place.folderHandle = *handle;
    return place;
}

FilesystemKind filesystemKind(int fd)
{
    struct statfs facts {};
    if (fstatfs(fd, &facts) != 0) {
        return {"unknown", false};
    }
    switch (static_cast<unsigned long>(facts.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 share it
        return {"ext4", true};
    case XFS_SUPER_MAGIC:
        return {"xfs", true};
    case BTRFS_SUPER_MAGIC:
        return {"btrfs", true};
    case TMPFS_MAGIC:
        return {"tmpfs", false};
    case OVERLAYFS_SUPER_MAGIC:
        return {"overlay", false};
    default: {
        std::ostringstream name;
        name << "type 0x" << std::hex << static_cast<unsigned long>(facts.f_type);
        return {name.str(), false};
    }
    }
}

std::optional<std::string> mountPointOf(int fd)
{
    const HeldDescriptor info(open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (info.fd() < 0) {
        return std::nullopt;
    }
    char buffer[4096];
    const ssize_t got = read(info.fd(), buffer, sizeof buffer - 1);
    if (got <= 0) {
        return std::nullopt;
    }
    buffer[got] = '\0';
    const char* field = std::strstr(buffer, "mnt_id:");
    if (!field) {
        return std::nullopt;
    }
    const int id = std::atoi(field + 7);
    for (const MountEntry& mount : mountTable()) {
        if (mount.id == id) {
            return mount.mountPoint;
        }
    }
    return std::nullopt;
}

std::vector<std::string> keepingMountPoints()
{
    std::vector<std::string> points;
    for (const MountEntry& mount : mountTable()) {
        if (mount.fsType == "ext4" || mount.fsType == "ext3" || mount.fsType == "ext2" || mount.fsType == "xfs" ||
            mount.fsType == "btrfs") {
            points.push_back(mount.mountPoint);
        }
    }
    return points;
}

HeldDescriptor::~HeldDescriptor()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

HeldDescriptor openStoreFolder(const std::string& path, bool create, std::string& error)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || !isSingleName(path.substr(slash + 1))) {
        error = "not a folder's path";
        return HeldDescriptor();
    }
    const std::string name = path.substr(slash + 1);
    const HeldDescriptor parent(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd() < 0) {
        error = errorText(errno);
        return HeldDescriptor();
    }
    bool made = false;
    if (create) {
        if (mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            error = errorText(errno);
            return HeldDescriptor();
        }
    }
    const int folder = openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        error = errno == ELOOP || errno == ENOTDIR ? "not a folder (a link, or a file)" : errorText(errno);
        return HeldDescriptor();
    }
    if (made && (fchown(folder, 0, 0) != 0 || fchmod(folder, 0700) != 0)) {
        error = errorText(errno);
        close(folder);
        return HeldDescriptor();
    }
    struct stat status {};
    if (fstat(folder, &status) != 0 || status.st_uid != 0 || (status.st_mode & 07777) != 0700) {
        std::ostringstream cause;
        cause << "not root's alone (owner " << status.st_uid << ", mode " << std::oct << (status.st_mode & 07777) << ")";
        error = cause.str();
        close(folder);
        return HeldDescriptor();
    }
    return HeldDescriptor(folder);
}

std::uint64_t deviceOf(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_dev : 0;
}

std::string methodName(CopyMethod method)
{
    switch (method) {
    case CopyMethod::reflink:
        return "reflink";
    case CopyMethod::copy:
        return "copy";
    case CopyMethod::linkOnly:
        return "link";
    }
    return "copy";
}

std::optional<CopyMethod> methodNamed(const std::string& name)
{
    for (const CopyMethod method : {CopyMethod::reflink, CopyMethod::copy, CopyMethod::linkOnly}) {
        if (methodName(method) == name) {
            return method;
        }
    }
    return std::nullopt;
}

std::uint64_t deviceAt(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

std::optional<CopyMethod> keepOriginal(int source, int storeFolder, const std::string& copyName,
                                       const std::string& linkName, std::chrono::steady_clock::time_point deadline,
                                       bool& timedOut, std::string& error)
{
    timedOut = false;
    const HeldDescriptor copy(openat(storeFolder, copyName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.fd() < 0) {
        error = "cannot make the copy (" + errorText(errno) + ")";
        return std::nullopt;
    }
    const auto fail = [&](std::string cause) -> std::optional<CopyMethod> {
        unlinkat(storeFolder, copyName.c_str(), 0);
        error = std::move(cause);
        return std::nullopt;
    };
    CopyMethod method = CopyMethod::reflink;
    if (ioctl(copy.fd(), FICLONE, source) != 0) {
        method = CopyMethod::copy;
        // Explicit offsets: the descriptor's own position is the caller's.
        loff_t in = 0;
        loff_t out = 0;
        constexpr std::size_t piece = 8u << 20;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut = true;
                method = CopyMethod::linkOnly;
                unlinkat(storeFolder, copyName.c_str(), 0);
                break;
            }
            const ssize_t copied = copy_file_range(source, &in, copy.fd(), &out, piece, 0);
            if (copied == 0) {
                break;
            }
            if (copied < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail("cannot copy (" + errorText(errno) + ")");
            }
        }
    }
    if (method != CopyMethod::linkOnly && fdatasync(copy.fd()) != 0) {
        return fail("cannot write the copy to the disk (" + errorText(errno) + ")");
    }
    // The document's own inode, kept alive by a name of the store's: through the descriptor,
    // or where the kernel refuses that, through its /proc link.
    if (linkat(source, "", storeFolder, linkName.c_str(), AT_EMPTY_PATH) != 0) {
        const std::string viaProc = "/proc/self/fd/" + std::to_string(source);
        if (linkat(AT_FDCWD, viaProc.c_str(), storeFolder, linkName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return fail("cannot link the document (" + errorText(errno) + ")" +
                        (timedOut ? ", and the copy was not done in time" : ""));
        }
    }
    return method;
}

DocumentNow documentNow(int storeFolder, const std::string& linkName, const FileOnDevice& document,
                        const FileFacts& facts, const std::string& folderHandle, const std::string& name)
{
    DocumentNow now;
    struct stat linked {};
    if (fstatat(storeFolder, linkName.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_dev == document.device &&
        linked.st_ino == document.inode) {
        const FileFacts current = factsOf(linked);
        now.linkUnchanged = current.changedNs == facts.changedNs;
        now.linkWritesUnchanged = current.size == facts.size && current.modifiedNs == facts.modifiedNs;
    }
    const HeldDescriptor folder(openFolderByHandle(storeFolder, folderHandle));
    struct stat named {};
    now.folderFound = folder.fd() >= 0;
    now.nameHoldsIt = folder.fd() >= 0 && isSingleName(name) &&
                      fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == document.device && named.st_ino == document.inode;
    return now;
}

bool sameContents(int storeFolder, const std::string& first, const std::string& second)
{
    const HeldDescriptor a(openat(storeFolder, first.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const HeldDescriptor b(openat(storeFolder, second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sa {}, sb {};
    if (a.fd() < 0 || b.fd() < 0 || fstat(a.fd(), &sa) != 0 || fstat(b.fd(), &sb) != 0 || sa.st_size != sb.st_size) {
        return false;
    }
    std::vector<char> left(1 << 16), right(1 << 16);
    for (off_t at = 0; at < sa.st_size;) {
        const ssize_t got = pread(a.fd(), left.data(), left.size(), at);
        if (got <= 0 || pread(b.fd(), right.data(), static_cast<std::size_t>(got), at) != got ||
            std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) {
            return false;
        }
        at += got;
    }
    return true;
}

std::optional<std::string> putBack(int storeFolder, const std::string& copyName, const FileOnDevice& copyFile,
                                   const std::string& folderHandle, const std::string& name, const FileFacts& facts,
                                   std::string& error)
{
    if (!isSingleName(name)) {
        error = "not a name of its own";
        return std::nullopt;
    }
    const HeldDescriptor copy(openat(storeFolder, copyName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (copy.fd() < 0 || fstat(copy.fd(), &status) != 0 || status.st_dev != copyFile.device ||
        status.st_ino != copyFile.inode) {
        error = "the kept copy is missing from the store";
        return std::nullopt;
    }
    const HeldDescriptor folder(openFolderByHandle(storeFolder, folderHandle));
    if (folder.fd() < 0) {
        error = errno == ENOENT ? "its folder is gone" : "its folder cannot be opened (" + errorText(errno) + ")";
        return std::nullopt;
    }
    if (fchown(copy.fd(), facts.uid, facts.gid) != 0 || fchmod(copy.fd(), facts.mode) != 0) {
        error = "cannot give it its owner and mode (" + errorText(errno) + ")";
        return std::nullopt;
    }
    // Under a name of its own first, then swapped with what holds the name: at no moment is
    // the document missing.
    const std::string temporary = "." + name.substr(0, 200) + ".restoring-" + std::to_string(getpid());
    if (linkat(copy.fd(), "", folder.fd(), temporary.c_str(), AT_EMPTY_PATH) != 0) {
        error = "cannot place it in its folder (" + errorText(errno) + ")";
        return std::nullopt;
    }
    const struct timespec times[2] = {timespecOf(facts.accessedNs), timespecOf(facts.modifiedNs)};
    futimens(copy.fd(), times);
    std::string aside;
    if (renameat2(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
        const auto moved = moveAsideAt(folder.fd(), temporary, name + ".changed-" + utcTimeStamp());
        if (!moved) {
            // The changed version stays under the temporary name, which is said.
            aside = temporary;
        } else {
            aside = *moved;
        }
    } else if (errno != ENOENT ||
               renameat2(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
        error = "cannot put it back under its name (" + errorText(errno) + ")";
        unlinkat(folder.fd(), temporary.c_str(), 0);
        return std::nullopt;
    }
    unlinkat(storeFolder, copyName.c_str(), 0);
    return aside;
}

std::optional<FileOnDevice> storeFileIdentity(int storeFolder, const std::string& name)
{
    struct stat status {};
    if (fstatat(storeFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return FileOnDevice{status.st_dev, status.st_ino};
}

bool removeFromStore(int storeFolder, const std::string& name)
{
    return unlinkat(storeFolder, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool removeStaleFromStore(int storeFolder, const std::string& name, std::chrono::seconds age)
{
    struct stat status {};
    struct timespec now {};
    if (fstatat(storeFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        now.tv_sec - status.st_ctim.tv_sec <= age.count()) {
        return false;
    }
    return unlinkat(storeFolder, name.c_str(), 0) == 0;
}

std::vector<std::string> storeNames(int storeFolder)
{
    std::vector<std::string> names;
    const int copy = openat(storeFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        return names;
    }
    DIR* folder = fdopendir(copy);
    if (!folder) {
        close(copy);
        return names;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(folder);
    return names;
}

StoreLock::StoreLock(int storeFolder, std::optional<std::chrono::steady_clock::time_point> deadline)
    // An open of its own: a lock goes with its open file, which a duplicate of the store's
    // descriptor would share (and so never give back).
    : fd_(openat(storeFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ < 0) {
        return;
    }
    if (!deadline) {
        while (!(held_ = flock(fd_, LOCK_EX) == 0) && errno == EINTR) {
        }
        return;
    }
    // The other holder is the tool, briefly: polled, so a permission thread keeps its deadline.
    while (!(held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0) && (errno == EWOULDBLOCK || errno == EINTR) &&
           std::chrono::steady_clock::now() < *deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0) {
        close(fd_); // and with it the lock
    }
}

bool appendToStoreFile(int storeFolder, const std::string& name, const std::string& text, std::string& error)
{
    const HeldDescriptor file(openat(storeFolder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd() < 0) {
        error = errorText(errno);
        return false;
    }
    const ssize_t written = write(file.fd(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        error = written < 0 ? errorText(errno) : "written in part";
        return false;
    }
    return true;
}

std::optional<std::string> readStoreFile(int storeFolder, const std::string& name, std::uint64_t offset)
{
    const HeldDescriptor file(openat(storeFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    auto at = static_cast<off_t>(offset);
    ssize_t got;
    while ((got = pread(file.fd(), buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    if (got < 0) {
        return std::nullopt;
    }
    return text;
}

bool syncStore(int storeFolder, const std::string& name, std::string& error)
{
    const HeldDescriptor file(openat(storeFolder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd() < 0 || fdatasync(file.fd()) != 0 || fsync(storeFolder) != 0) {
        error = errorText(errno);
        return false;
    }
    return true;
}

bool replaceStoreFile(int storeFolder, const std::string& name, const std::string& text, std::string& error)
{
    const std::string temporary = name + ".new";
    const HeldDescriptor file(openat(storeFolder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd() < 0 || write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(file.fd()) != 0 || renameat(storeFolder, temporary.c_str(), storeFolder, name.c_str()) != 0) {
        error = errorText(errno);
        unlinkat(storeFolder, temporary.c_str(), 0);
        return false;
    }
    fsync(storeFolder);
    return true;
}

} // namespace platform
