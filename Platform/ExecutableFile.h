#pragma once
// The file a process executes, held open. Reached through the process itself, its executable
// link is the running inode even when the file was deleted, replaced or is mounted elsewhere
// in another mount namespace; tools and the baseline open a path the way exec reaches it.
// Only regular files are held, and opening never waits on a FIFO or wakes a device.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// What tells one file's contents from another's without reading them: the file itself
// (device, inode) and what a rewrite in place changes (size, modification and change times).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
    bool isSameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& identity) const;
};

class ExecutableFile {
public:
    // The executable of a live process; none (with the cause in failure) when the process is
    // gone or its executable cannot be opened.
    static std::optional<ExecutableFile> ofProcess(std::int32_t pid, std::string* failure = nullptr);
    // The regular file that exec would run for path, symbolic links followed. None, with the
    // cause, for anything else.
    static std::optional<ExecutableFile> atPath(const std::string& path, std::string* failure = nullptr);
    // A file a live process names in its arguments (the script an interpreter runs), found as
    // the process itself finds it: an absolute name under its root, any other under its
    // working directory, in its own mount namespace.
    static std::optional<ExecutableFile> namedByProcess(std::int32_t pid, const std::string& name,
                                                        std::string* failure = nullptr);

    ExecutableFile(ExecutableFile&& other) noexcept;
    ExecutableFile& operator=(ExecutableFile&& other) noexcept;
    ~ExecutableFile();

    // Readable, non-blocking; reads at explicit offsets keep it usable by several readers.
    int fd() const { return fd_; }
    const FileIdentity& identity() const { return identity_; }
    // The name the kernel gives the open file in this mount namespace, read from the open
    // descriptor, so it always belongs to this very inode (a deleted file keeps the name it had).
    const std::string& path() const { return path_; }

private:
    ExecutableFile(int fd, FileIdentity identity, std::string path);
    static std::optional<ExecutableFile> open(const std::string& link, std::string* failure);
    // Takes the open descriptor over when it is a regular file; else closes it, with the cause.
    static std::optional<ExecutableFile> adoptRegular(int fd, std::string* failure);

    int fd_ = -1;
    FileIdentity identity_;
    std::string path_;
};

// The identity of the file a live process executes now, looked at without opening it; none
// when the process is gone or its executable cannot be reached.
std::optional<FileIdentity> identityOfExecutable(std::int32_t pid);

// The identity of whatever is at path, a final symbolic link not followed (the link itself is
// then what is described); none when nothing is there.
std::optional<FileIdentity> identityAtPath(const std::string& path);

} // namespace platform
