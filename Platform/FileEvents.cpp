#include "Platform/FileEvents.h"

#include "Platform/ProcessInfluence.h"
#include "Platform/ProcessQueries.h"
#include "Shared/FileContents.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* mountInfoPath = "/proc/self/mountinfo";
constexpr size_t readBufferSize = 64 * 1024;

// A close-after-write event of the classic group is its metadata, and its writer's pidfd where
// the kernel names writers, so a read of n × that length hands over at most n descriptors.
constexpr size_t pidfdInfoLength = sizeof(fanotify_event_info_pidfd);
// Every rename event holds its metadata and at least one information record (a header, a
// filesystem id and a handle head), so a read of n × that length opens at most n files; the
// largest event (two directory handles with names, and the file's handle) fits in 1 KiB.
constexpr size_t renameEventLengthAtLeast =
    FAN_EVENT_METADATA_LEN + sizeof(fanotify_event_info_fid) + sizeof(file_handle);
constexpr size_t renameEventLengthAtMost = 1024;
constexpr size_t renameReadSize = 4096;
// How often the wait looks again at a budget that was full, to read on once files are closed.
constexpr int budgetRecheckMs = 20;
// A reader that keeps up with a busy writer wakes for every event or two, and the wake-up
// costs more than the events: once a read has emptied the queue, the next wait starts no
// sooner than this after the last wake-up, so a burst is read in batches while an event that
// comes alone is still read at once. No event waits longer than this for it.
constexpr auto shortestWakeInterval = std::chrono::milliseconds(1);

// Hands each of the information records between begin and end, whole, to each(header, record),
// until it returns true or a record runs past the end.
template <typename Each>
void forEachInfoRecord(const void* begin, const void* end, Each&& each)
{
    const char* info = static_cast<const char*>(begin);
    while (info + sizeof(fanotify_event_info_header) <= static_cast<const char*>(end)) {
        const auto* header = reinterpret_cast<const fanotify_event_info_header*>(info);
        if (header->len < sizeof(*header) || info + header->len > static_cast<const char*>(end) || each(*header, info)) {
            return;
        }
        info += header->len;
    }
}

// The pidfd among an event's information records; -1 when there is none (a kernel that gives
// none, or a writer whose pidfd could not be made).
int pidfdOf(const fanotify_event_metadata& event)
{
    int pidfd = -1;
    forEachInfoRecord(reinterpret_cast<const char*>(&event) + event.metadata_len,
                      reinterpret_cast<const char*>(&event) + event.event_len,
                      [&](const fanotify_event_info_header& header, const char* info) {
                          if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD && header.len >= pidfdInfoLength) {
                              pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(info)->pidfd;
                              return true;
                          }
                          return false;
                      });
    return pidfd;
}

// Only a regular file that still has a name is worth testing.
bool isLinkedRegularFile(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 0;
}

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional fields...] - type source superoptions
        std::istringstream fields(line);
        std::vector<std::string> before;
        std::string field;
        while (fields >> field && field != "-") {
            before.push_back(field);
        }
        std::string fsType, source, superOptions;
        if (before.size() < 6 || !(fields >> fsType >> source >> superOptions)) {
            continue;
        }
        const bool readOnly = superOptions == "ro" || superOptions.rfind("ro,", 0) == 0;
        mounts.push_back({before[2], unescapeMountField(before[3]), unescapeMountField(before[4]), fsType, readOnly,
                          std::atoi(before[0].c_str())});
    }
    return mounts;
}

bool isWatchedFilesystemType(const std::string& fsType)
{
    static const std::set<std::string> unwatched = {
        // kernel pseudo filesystems
        "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
        "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
        "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "ramfs", "nfsd",
        "sockfs", "pipefs",
        // network shares: their files are written by other machines too
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs",
        "fuse.sshfs",
    };
    return !unwatched.contains(fsType);
}

FileEvents::FileEvents(std::string onlyUnder, std::size_t openFileLimit, KernelQueue queue)
    : onlyUnder_(std::move(onlyUnder)), queueFlags_(queue == KernelQueue::unlimited ? FAN_UNLIMITED_QUEUE : 0),
      budget_(std::make_shared<EventFileBudget>(openFileLimit))
{
    if (!onlyUnder_.empty() && onlyUnder_.back() != '/') {
        onlyUnder_ += '/';
    }
}

FileEvents::~FileEvents()
{
    for (const int fd : {contentFd_, renameFd_, mountInfoFd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool FileEvents::open()
{
    self_ = getpid();
    // The kernel's pidfd names the writer itself, not whichever process holds its pid by the
    // time the event is read.
    namesWriters_ = true;
    contentFd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_PIDFD | queueFlags_,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    if (contentFd_ < 0 && errno == EINVAL) {
        logMsg(LOG_ERR, "this kernel does not name the writers of file events (" + std::string(strerror(errno)) +
                            "); each writer is known by its pid as its event is read");
        namesWriters_ = false;
        contentFd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | queueFlags_,
            O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    }
    contentEventLength_ = FAN_EVENT_METADATA_LEN + (namesWriters_ ? pidfdInfoLength : 0);
    if (contentFd_ < 0) {
        const int error = errno;
        logMsg(LOG_ERR, "failed to create file-event group (" + std::string(strerror(error)) + ")");
        errno = error;
        return false;
    }
    // The renamed file's own handle comes along with its destination's directory and name.
    renameFd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET |
                                  (namesWriters_ ? FAN_REPORT_PIDFD : 0u) | queueFlags_,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (renameFd_ < 0) {
        noRenames(errno);
    }
    mountInfoFd_ = ::open(mountInfoPath, O_RDONLY | O_CLOEXEC);
    if (mountInfoFd_ < 0) {
        const int error = errno;
        logMsg(LOG_ERR, "failed to open " + std::string(mountInfoPath) + " (" + strerror(error) + ")");
        errno = error;
        return false;
    }
    refreshMarks();
    if (markedDevices_.empty()) {
        logMsg(LOG_ERR, "failed to watch any filesystem");
        errno = ENODEV;
        return false;
    }
    return true;
}

void FileEvents::refreshMarks()
{
    // Read afresh by path: the kept descriptor only carries the change notice, which poll
    // itself acknowledges.
    const std::optional<std::string> mountTable = readWholeFile(mountInfoPath);
    if (!mountTable) {
        logMsg(LOG_ERR, "failed to read " + std::string(mountInfoPath) + " (" + strerror(errno) +
                            "); the filesystems watched so far stay watched");
        return;
    }
    const std::vector<MountEntry> mounts = parseMountInfo(*mountTable);
    std::set<std::string> present;
    for (const MountEntry& mount : mounts) {
        present.insert(mount.device);
    }
    // A device number that went away may come back as another filesystem; mark it afresh then.
    std::erase_if(markedDevices_, [&](const std::string& device) { return !present.contains(device); });

    // Directory handles resolve to a full path only against a mount of the filesystem's root,
    // so those come first.
    std::vector<const MountEntry*> ordered;
    for (const MountEntry& mount : mounts) {
        if (mount.root == "/") {
            ordered.push_back(&mount);
        }
    }
    for (const MountEntry& mount : mounts) {
        if (mount.root != "/") {
            ordered.push_back(&mount);
        }
    }
    std::vector<std::pair<std::pair<int, int>, std::string>> renameMounts;
    for (const MountEntry* entry : ordered) {
        const MountEntry& mount = *entry;
        if (!isWatchedFilesystemType(mount.fsType) || mount.readOnly) {
            continue;
        }
        const bool isNew = !markedDevices_.contains(mount.device);
        if (isNew) {
            if (fanotify_mark(contentFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CLOSE_WRITE | FAN_MODIFY, AT_FDCWD,
                    mount.mountPoint.c_str()) != 0) {
                logMsg(LOG_ERR, "failed to watch " + visibleText(mount.mountPoint) + " (" + strerror(errno) + ")");
                continue;
            }
            markedDevices_.insert(mount.device);
        }
        if (renameFd_ < 0) {
            continue;
        }
        struct statfs info {};
        if (statfs(mount.mountPoint.c_str(), &info) != 0) {
            continue;
        }
        const std::pair<int, int> fsid{info.f_fsid.__val[0], info.f_fsid.__val[1]};
        const bool known = std::any_of(renameMounts.begin(), renameMounts.end(),
            [&](const auto& seen) { return seen.first == fsid; });
        if (known) {
            continue;
        }
        if (isNew && fanotify_mark(renameFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_RENAME | FAN_DELETE, AT_FDCWD,
                         mount.mountPoint.c_str()) != 0) {
            if (errno == EINVAL) {
                // Groups that report names exist, but the rename event itself is newer.
                noRenames(errno);
                continue;
            }
            logMsg(LOG_ERR, "failed to watch renames on " + visibleText(mount.mountPoint) + " (" + strerror(errno) + ")");
            continue;
        }
        renameMounts.emplace_back(fsid, mount.mountPoint);
    }
    renameMounts_ = std::move(renameMounts);
}

void FileEvents::noRenames(int error)
{
    logMsg(LOG_ERR, "this kernel does not report renames (" + std::string(strerror(error)) +
                        "); files renamed into place are not seen");
    if (renameFd_ >= 0) {
        close(renameFd_);
        renameFd_ = -1;
    }
}

bool FileEvents::isSkipped(pid_t pid, const std::string& path) const
{
    return pid == self_ || (!onlyUnder_.empty() && (path.empty() || !path.starts_with(onlyUnder_)));
}

bool FileEvents::read(std::vector<FileEvent>& out, int timeoutMs)
{
    // A group whose events could not all be given a file is left in the kernel's queue until
    // enough event files are closed again.
    const bool roomForContent = budget_->available() > 0;
    const bool roomForRenames = budget_->available() * renameEventLengthAtLeast >= renameEventLengthAtMost;
    std::array<pollfd, 3> fds{{
        {roomForContent ? contentFd_ : -1, POLLIN, 0},
        {roomForRenames ? renameFd_ : -1, POLLIN, 0},
        {mountInfoFd_, POLLPRI, 0},
    }};
    if (!roomForContent || (renameFd_ >= 0 && !roomForRenames)) {
        timeoutMs = timeoutMs < 0 ? budgetRecheckMs : std::min(timeoutMs, budgetRecheckMs);
    }
    timeoutMs = untilNextTest(timeoutMs);
    if (contentQueueEmptied_) {
        const auto sinceWake = std::chrono::steady_clock::now() - lastWake_;
        if (sinceWake < shortestWakeInterval) {
            std::this_thread::sleep_for(shortestWakeInterval - sinceWake);
        }
    }
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
        return errno == EINTR;
    }
    lastWake_ = std::chrono::steady_clock::now();
    contentQueueEmptied_ = false;
    renameQueueEmptied_ = false;
    sawOverflowThisRead_ = false;
    lastNamedValid_ = false;
    closedInLastRead_.clear();
    mappingsOf_ = 0;
    if (fds[2].revents & (POLLPRI | POLLERR)) {
        refreshMarks();
    }
    if (fds[0].revents & POLLIN) {
        readContentGroup(out);
    }
    if (fds[1].revents & POLLIN) {
        readRenameGroup(out);
    }
    emitDueTests(out);
    // A queue that poll found empty, or that a read with room to spare emptied, holds nothing
    // from before the wake-up.
    const bool contentCaughtUp = roomForContent && (!(fds[0].revents & POLLIN) || contentQueueEmptied_);
    const bool renamesCaughtUp =
        renameFd_ < 0 || (roomForRenames && (!(fds[1].revents & POLLIN) || renameQueueEmptied_));
    if (contentCaughtUp && renamesCaughtUp) {
        caughtUpTo_ = lastWake_;
    }
    if (!sawOverflowThisRead_) {
        inOverflow_ = false;
    }
    return true;
}

void FileEvents::noteOverflow(std::vector<FileEvent>& out)
{
    sawOverflowThisRead_ = true;
    if (!inOverflow_) {
        inOverflow_ = true;
        logMsg(LOG_ERR, "file events were lost (kernel queue overflow)");
    }
    out.push_back({FileEventKind::eventsDropped, 0, {}});
}

const EventWriter& FileEvents::writerOf(pid_t pid, int pidfd)
{
    if (lastNamedValid_ && lastNamed_.process.pid == pid) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        return lastNamed_;
    }
    EventWriter writer;
    writer.process.pid = pid;
    writer.isNamedByKernel = namesWriters_ && pidfd != FAN_EPIDFD;
    const std::optional<ProcessStatus> status = getProcessStatus(pid);
    std::optional<FileIdentity> executable = identityOfExecutable(pid);
    // What was read of the pid belongs to the writer only if the writer still held it
    // afterwards: then the pid cannot have been handed on in between.
    bool stillThere = status.has_value();
    if (writer.isNamedByKernel) {
        stillThere = stillThere && pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (stillThere) {
        writer.process.startTime = status->startTime;
        writer.hasEnded = status->state == 'Z';
        writer.executable = writer.hasEnded ? std::nullopt : executable;
    } else {
        writer.hasEnded = true;
    }
    lastNamed_ = writer;
    lastNamedValid_ = true;
    return lastNamed_;
}

int FileEvents::untilNextTest(int timeoutMs) const
{
    if (dueTests_.empty()) {
        return timeoutMs;
    }
    const auto next = std::min_element(dueTests_.begin(), dueTests_.end(),
                                       [](const DueTest& a, const DueTest& b) { return a.due < b.due; });
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->due - std::chrono::steady_clock::now());
    const int untilDue = static_cast<int>(std::max<long long>(wait.count(), 0));
    return timeoutMs < 0 ? untilDue : std::min(timeoutMs, untilDue);
}

bool FileEvents::mapsSharedWritable(pid_t pid, const FileOnDevice& file)
{
    if (mappingsOf_ != pid) {
        mappingsOf_ = pid;
        mappings_ = getSharedWritableMappings(pid);
    }
    return std::find(mappings_.begin(), mappings_.end(), file) != mappings_.end();
}

void FileEvents::readModification(const fanotify_event_metadata& event, int pidfd, std::vector<FileEvent>& out)
{
    EventFile file(event.fd, budget_);
    struct stat info {};
    if (fstat(file.fd(), &info) != 0) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        return;
    }
    const FileOnDevice identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    // One notice per file and writing session: a busy writer's every write would otherwise be
    // an event. Every writer's, kept or not, so that trusted writers cost one event a file.
    if (quietUntilClosed_.size() >= quietFilesAtMost) {
        // Files held open for good (logs) would pile up; those still written are heard of again.
        fanotify_mark(contentFd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        quietUntilClosed_.clear();
    }
    if (fanotify_mark(contentFd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_MODIFY,
                      file.fd(), nullptr) == 0) {
        quietUntilClosed_.insert(identity);
    }
    const EventWriter& writer = writerOf(event.pid, pidfd);
    if (!S_ISREG(info.st_mode) || info.st_nlink == 0) {
        return;
    }
    out.push_back({FileEventKind::modifying, event.pid, {}, std::move(file), true, writer});
}

bool FileEvents::nameModification(FileEvent& event, const FileOnDevice& identity)
{
    const bool awaited = std::any_of(dueTests_.begin(), dueTests_.end(),
                                     [&](const DueTest& test) { return test.identity == identity; });
    if (awaited || dueTests_.size() >= dueTestsAtMost()) {
        return false;
    }
    event.path = getDescriptorPath(event.file.fd()).value_or("");
    if (!event.path.starts_with('/')) {
        event.path.clear();
    }
    if (isSkipped(event.pid, event.path)) {
        return false;
    }
    // Closed in the same read: the close is the test.
    if (closedInLastRead_.contains(identity)) {
        return true;
    }
    if (EventFile tested = event.file.duplicate()) {
        dueTests_.push_back({std::chrono::steady_clock::now() + modificationTestDelay, identity, std::move(tested),
                             event.path, event.writer});
    }
    return true;
}

void FileEvents::noteClosed(const EventFile& file)
{
    if (quietUntilClosed_.empty() && dueTests_.empty()) {
        return; // nothing to undo
    }
    const std::optional<FileOnDevice> identity = file.identity();
    if (!identity) {
        return;
    }
    // Even a close that came with a write: a write made just before the first one's quiet
    // took hold comes as one.
    if (quietUntilClosed_.erase(*identity) > 0) {
        fanotify_mark(contentFd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_MODIFY, file.fd(), nullptr);
        closedInLastRead_.insert(*identity);
    }
    std::erase_if(dueTests_, [&](const DueTest& test) { return test.identity == *identity; });
}

void FileEvents::retestWhileMapped(const FileEvent& event, const FileOnDevice& identity)
{
    // Mapped through another descriptor, it can still change without a write.
    if (event.writer.hasEnded || dueTests_.size() >= dueTestsAtMost() ||
        !mapsSharedWritable(event.writer.process.pid, identity)) {
        return;
    }
    if (EventFile again = event.file.duplicate()) {
        dueTests_.push_back({std::chrono::steady_clock::now() + mappedRetests.front(), identity, std::move(again),
                             event.path, event.writer, 1});
    }
}

bool FileEvents::name(FileEvent& event, std::optional<uid_t> onlyFilesOf)
{
    if (!event.unnamed) {
        return true;
    }
    event.unnamed = false;
    if (event.kind == FileEventKind::rename) {
        nameRename(event, onlyFilesOf);
        // Without the file there is nothing to test; without the path it is still tested.
        return event.file && !isSkipped(event.pid, event.path);
    }
    // A file already deleted holds nothing of the user's any more.
    struct stat info {};
    if (fstat(event.file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink == 0 ||
        (onlyFilesOf && info.st_uid != *onlyFilesOf)) {
        return false;
    }
    const FileOnDevice identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    if (event.kind == FileEventKind::modifying) {
        return nameModification(event, identity);
    }
    event.path = getDescriptorPath(event.file.fd()).value_or("");
    if (!event.path.starts_with('/')) {
        event.path.clear(); // too long to be spelled out, or not reachable from here
    }
    if (isSkipped(event.pid, event.path)) {
        return false;
    }
    // A writer whose other events are dropped has its maps read at no close of the user's files.
    if (!onlyFilesOf) {
        retestWhileMapped(event, identity);
    }
    return true;
}

void FileEvents::emitDueTests(std::vector<FileEvent>& out)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<DueTest> later;
    for (DueTest& test : dueTests_) {
        if (test.due > now) {
            later.push_back(std::move(test));
            continue;
        }
        if (!isLinkedRegularFile(test.file.fd())) {
            continue; // removed meanwhile: nothing of the user's is left in it
        }
        // Still mapped for writing, it can change without a write the kernel would tell of.
        if (test.retestsDone < mappedRetests.size() && !test.writer.hasEnded &&
            mapsSharedWritable(test.writer.process.pid, test.identity)) {
            if (EventFile again = test.file.duplicate()) {
                later.push_back({now + mappedRetests[test.retestsDone], test.identity, std::move(again), test.path,
                                 test.writer, test.retestsDone + 1});
            }
        }
        FileEvent event{FileEventKind::contentModified, test.writer.process.pid, std::move(test.path),
                        std::move(test.file), false, test.writer};
        event.beforeClose = true;
        out.push_back(std::move(event));
    }
    dueTests_ = std::move(later);
}

void FileEvents::readContentGroup(std::vector<FileEvent>& out)
{
    alignas(fanotify_event_metadata) std::array<char, readBufferSize> buffer;
    // One buffer per wake-up, so that a steady flood cannot keep the caller from its events;
    // no more events than there are files left in the budget, since each one comes open.
    const size_t room = std::min(buffer.size(), budget_->available() * contentEventLength_);
    const ssize_t got = ::read(contentFd_, buffer.data(), room);
    if (got <= 0) {
        return; // nothing after all (EAGAIN) or interrupted; poll tells us when there is more
    }
    // A read that had room for more took all there was.
    contentQueueEmptied_ = room - static_cast<size_t>(got) >= contentEventLength_;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    ssize_t left = got;
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->mask & FAN_Q_OVERFLOW) {
            noteOverflow(out);
        }
        const int pidfd = namesWriters_ ? pidfdOf(*event) : -1;
        if (event->fd < 0) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            continue;
        }
        if (!(event->mask & FAN_CLOSE_WRITE)) {
            if (event->mask & FAN_MODIFY) {
                readModification(*event, pidfd, out);
            } else {
                close(event->fd);
                if (pidfd >= 0) {
                    close(pidfd);
                }
            }
            continue;
        }
        EventFile file(event->fd, budget_);
        noteClosed(file);
        out.push_back({FileEventKind::contentModified, event->pid, {}, std::move(file), true, writerOf(event->pid, pidfd)});
    }
}

std::string FileEvents::renameDestination(const void* record, size_t length) const
{
    const auto* fid = static_cast<const fanotify_event_info_fid*>(record);
    const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
    const size_t headLength = sizeof(*fid) + sizeof(file_handle);
    if (length < headLength || length < headLength + handle->handle_bytes) {
        return {};
    }
    const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
    const size_t nameRoom = length - headLength - handle->handle_bytes;
    const size_t nameLength = strnlen(name, nameRoom);
    if (nameLength == 0 || nameLength == nameRoom) {
        return {};
    }
    const int mountFd = openMountOf({fid->fsid.val[0], fid->fsid.val[1]});
    if (mountFd < 0) {
        return {};
    }
    const int dirFd = open_by_handle_at(mountFd, const_cast<file_handle*>(handle), O_PATH | O_CLOEXEC);
    close(mountFd);
    if (dirFd < 0) {
        return {};
    }
    std::optional<std::string> directory = getDescriptorPath(dirFd);
    close(dirFd);
    if (!directory || directory->front() != '/') {
        return {};
    }
    if (directory->back() != '/') {
        *directory += '/';
    }
    return *directory + std::string(name, nameLength);
}

int FileEvents::openMountOf(const std::pair<int, int>& fsid) const
{
    const auto mount = std::find_if(renameMounts_.begin(), renameMounts_.end(),
        [&](const auto& entry) { return entry.first == fsid; });
    if (mount == renameMounts_.end()) {
        return -1;
    }
    // Opened only for the look-up, so that the daemon never keeps a removable disk busy.
    return ::open(mount->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

EventFile FileEvents::openRenamedFile(const void* record, size_t length) const
{
    const auto* fid = static_cast<const fanotify_event_info_fid*>(record);
    const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
    const size_t headLength = sizeof(*fid) + sizeof(file_handle);
    if (length < headLength || length < headLength + handle->handle_bytes) {
        return {};
    }
    const int mountFd = openMountOf({fid->fsid.val[0], fid->fsid.val[1]});
    if (mountFd < 0) {
        return {};
    }
    // Looked at before it is opened for reading: opening a device or a pipe can act on it.
    auto* fileHandle = const_cast<file_handle*>(handle);
    EventFile file;
    const int pathFd = open_by_handle_at(mountFd, fileHandle, O_PATH | O_CLOEXEC);
    if (pathFd >= 0) {
        if (isLinkedRegularFile(pathFd)) {
            const int readFd =
                open_by_handle_at(mountFd, fileHandle, O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            file = EventFile(readFd, budget_);
        }
        close(pathFd);
    }
    close(mountFd);
    return file;
}

void FileEvents::readRenameGroup(std::vector<FileEvent>& out)
{
    alignas(fanotify_event_metadata) std::array<char, renameReadSize> buffer;
    // One small buffer per wake-up, holding no more events than the budget has room for.
    const size_t room = std::min(buffer.size(), budget_->available() * renameEventLengthAtLeast);
    const ssize_t got = ::read(renameFd_, buffer.data(), room);
    if (got <= 0) {
        return;
    }
    renameQueueEmptied_ = room - static_cast<size_t>(got) >= renameEventLengthAtMost;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    ssize_t left = got;
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const int pidfd = namesWriters_ ? pidfdOf(*event) : -1;
        if ((event->mask & FAN_Q_OVERFLOW) || !(event->mask & (FAN_RENAME | FAN_DELETE))) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            if (event->mask & FAN_Q_OVERFLOW) {
                noteOverflow(out);
            }
            continue;
        }
        const char* info = reinterpret_cast<const char*>(event) + event->metadata_len;
        const char* end = reinterpret_cast<const char*>(event) + event->event_len;
        if (event->mask & FAN_DELETE) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            // Named only while someone's documents are watched: most removals matter to nobody.
            if (!removalsWanted_) {
                continue;
            }
            forEachInfoRecord(info, end, [&](const fanotify_event_info_header& header, const char* record) {
                if (header.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) {
                    return false;
                }
                std::string path = renameDestination(record, header.len);
                if (!path.empty() && !isSkipped(event->pid, path)) {
                    out.push_back({FileEventKind::removed, event->pid, std::move(path), {}});
                }
                return true;
            });
            continue;
        }
        FileEvent rename{FileEventKind::rename, event->pid, {}, {}, true, writerOf(event->pid, pidfd)};
        rename.renameRecords.assign(reinterpret_cast<const unsigned char*>(info),
                                    reinterpret_cast<const unsigned char*>(end));
        out.push_back(std::move(rename));
    }
}

void FileEvents::nameRename(FileEvent& event, std::optional<uid_t> onlyFilesOf)
{
    const unsigned char* records = event.renameRecords.data();
    const unsigned char* recordsEnd = records + event.renameRecords.size();
    forEachInfoRecord(records, recordsEnd, [&](const fanotify_event_info_header& header, const char* record) {
        if (header.info_type == FAN_EVENT_INFO_TYPE_FID) {
            event.file = openRenamedFile(record, header.len);
        }
        return false;
    });
    if (onlyFilesOf) {
        struct stat info {};
        if (!event.file || fstat(event.file.fd(), &info) != 0 || info.st_uid != *onlyFilesOf) {
            event.file.reset();
        }
    }
    if (event.file) {
        forEachInfoRecord(records, recordsEnd, [&](const fanotify_event_info_header& header, const char* record) {
            if (header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                event.path = renameDestination(record, header.len);
            }
            return false;
        });
    }
    event.renameRecords.clear();
}

} // namespace platform
