#include "Platform/DocumentGuard.h"

#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

// Pre-content events came with Linux 6.14; the system's headers may be older than the kernel.
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif

namespace platform {

namespace {

constexpr std::size_t readBufferSize = 64 * 1024;
constexpr int deepestFolder = 64;
// Every question asked about a file (its own ignore marks take neither the child flag nor
// folders).
constexpr std::uint64_t preContentEvents = FAN_PRE_ACCESS | FAN_OPEN_PERM;
constexpr std::uint64_t openEvents = FAN_OPEN_PERM;
constexpr std::uint64_t folderEvents = FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR;

std::pair<int, int> filesystemOf(int fd)
{
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) {
        return {0, 0};
    }
    int parts[2];
    static_assert(sizeof parts == sizeof info.f_fsid);
    std::memcpy(parts, &info.f_fsid, sizeof parts);
    return {parts[0], parts[1]};
}

std::optional<FileOnDevice> identityAt(const char* path)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        return std::nullopt;
    }
    return FileOnDevice{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The system call number and arguments of a /proc/TID/syscall line; none when the thread is
// not in a system call (running, or in a page fault: "-1 ...").
std::optional<std::pair<long, std::array<unsigned long long, 6>>> parseSyscall(const std::string& line)
{
    std::istringstream in(line);
    long number = -1;
    if (!(in >> number) || number < 0) {
        return std::nullopt;
    }
    std::array<unsigned long long, 6> arguments{};
    for (auto& argument : arguments) {
        std::string word;
        if (!(in >> word)) {
            return std::nullopt;
        }
        argument = std::strtoull(word.c_str(), nullptr, 16);
    }
    return std::pair{number, arguments};
}

ChangeKind openKind(long number, const std::array<unsigned long long, 6>& arguments, bool opensGuardWrites)
{
    unsigned long long flags = 0;
    switch (number) {
#ifdef SYS_open
    case SYS_open: flags = arguments[1]; break;
#endif
    case SYS_openat: flags = arguments[2]; break;
#ifdef SYS_creat
    case SYS_creat: flags = O_CREAT | O_WRONLY | O_TRUNC; break;
#endif
    case SYS_execve:
    case SYS_execveat:
    case SYS_open_by_handle_at: // its flags are the third argument too, but it is for root
        return number == SYS_open_by_handle_at ? openKind(SYS_openat, arguments, opensGuardWrites)
                                               : ChangeKind::read;
    default: return ChangeKind::unknown; // openat2 keeps its flags in memory; taken as a change
    }
    if (flags & O_TRUNC) {
        return ChangeKind::truncates;
    }
    // Before each change, an open matters only when it cuts the file: the writes are asked about
    // on their own.
    if (opensGuardWrites && (flags & O_ACCMODE) != O_RDONLY) {
        return ChangeKind::change;
    }
    return ChangeKind::read;
}

// The file's handle (its inode and generation): unlike its inode number, never that of a file
// made later in its place. Empty when the filesystem gives none.
std::vector<unsigned char> handleOf(int fd)
{
    std::vector<unsigned char> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
        return {};
    }
    storage.resize(sizeof(file_handle) + handle->handle_bytes);
    return storage;
}

} // namespace

ChangeKind changeKindOf(const std::string& syscallLine, bool isOpen, bool opensGuardWrites,
                        const std::function<bool(int descriptor)>& sameFile)
{
    const auto call = parseSyscall(syscallLine);
    if (!call) {
        return ChangeKind::unknown;
    }
    const auto& [number, arguments] = *call;
    if (isOpen) {
        return openKind(number, arguments, opensGuardWrites);
    }
    const auto intoThisFile = [&](unsigned long long descriptor) {
        return sameFile(static_cast<int>(descriptor)) ? ChangeKind::change : ChangeKind::read;
    };
    switch (number) {
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_readahead:
        return ChangeKind::read;
    case SYS_mmap:
        return (arguments[2] & PROT_WRITE) && (arguments[3] & MAP_TYPE) != MAP_PRIVATE ? ChangeKind::change
                                                                                        : ChangeKind::read;
    case SYS_copy_file_range:
    case SYS_splice:
        return intoThisFile(arguments[2]);
    case SYS_sendfile:
    case SYS_ioctl: // a clone: the file it is made on is the one written
        return intoThisFile(arguments[0]);
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
        return ChangeKind::change;
    default:
        return ChangeKind::unknown;
    }
}

bool holdsDocuments(const std::string& name, const std::function<bool(const char* entry)>& hasEntry)
{
    if (name.empty() || name.front() == '.' || name == "node_modules" || name == "__pycache__" ||
        name == "CMakeFiles") {
        return false;
    }
    // Caches say so with a tag file; a configured build tree holds its cache.
    return !hasEntry("CACHEDIR.TAG") && !hasEntry("CMakeCache.txt");
}

struct DocumentGuard::Question {
    int group = -1;
    std::uint64_t groupMask = 0;
    bool preContent = false;
    bool isOpen = false;
    pid_t thread = 0;
    int fd = -1; // the number the answer names; the file below holds it open
    EventFile file;
    Clock::time_point deadline;
    std::mutex lock;
    std::atomic<bool> answeredFlag{false};
};

DocumentGuard::DocumentGuard(Decisions decisions, Options options)
    : decisions_(std::move(decisions)), options_(options), self_(ownProcessId())
{
}

DocumentGuard::~DocumentGuard()
{
    stopping_ = true;
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    }
    {
        std::lock_guard guard(pendingLock_); // a thread between its look and its wait sees it
    }
    workReady_.notify_all();
    pendingAdded_.notify_all();
    {
        std::lock_guard guard(foldersLock_);
        foldersChanged_ = true;
    }
    foldersWanted_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
    }
    if (watchman_.joinable()) {
        watchman_.join();
    }
    if (marker_.joinable()) {
        marker_.join();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
    // Whatever still waits is let through as the groups close.
    for (int fd : {preContent_.fd, atOpens_.load(), newFolders_, wake_, ownThreads_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (const auto& [fsid, fd] : mounts_) {
        close(fd);
    }
}

bool DocumentGuard::start()
{
    preContent_.fd = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID |
                                       FAN_UNLIMITED_QUEUE,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (preContent_.fd < 0) {
        return false;
    }
    preContent_.mask = preContentEvents;
    preContent_.preContent = true;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ownThreads_ = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (wake_ < 0 || ownThreads_ < 0) {
        return false;
    }
    newFolders_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME |
                                    FAN_UNLIMITED_QUEUE,
                                O_RDONLY | O_CLOEXEC);
    if (newFolders_ < 0) {
        logMsg(LOG_ERR, std::string("failed to watch for new document folders (") + std::strerror(errno) +
                            "); those made later are not guarded");
    }
    reader_ = std::thread([this] { readLoop(); });
    watchman_ = std::thread([this] { watchLoop(); });
    marker_ = std::thread([this] { markLoop(); });
    for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) {
        workers_.emplace_back([this] { work(); });
    }
    return true;
}

void DocumentGuard::guard(const std::vector<std::string>& folders)
{
    {
        std::lock_guard guard(foldersLock_);
        wanted_ = folders;
        foldersChanged_ = true;
    }
    foldersWanted_.notify_all();
}

DocumentGuard::Counts DocumentGuard::counts() const
{
    return {questions_.load(), kept_.load(), unprotected_.load(), late_.load()};
}

// --- marking ---

void DocumentGuard::markLoop()
{
    std::vector<std::string> marked;
    std::vector<std::string> missing; // wanted, but not there (yet)
    auto lookedForMissing = Clock::now();
    while (!stopping_) {
        std::vector<std::string> wanted;
        bool changed = false;
        {
            std::unique_lock lock(foldersLock_);
            // New folders are looked for often; a change of the set is taken at once.
            foldersWanted_.wait_for(lock, std::chrono::milliseconds(newFolders_ >= 0 ? 0 : 1000),
                                    [this] { return foldersChanged_; });
            changed = std::exchange(foldersChanged_, false);
            wanted = wanted_;
        }
        if (stopping_) {
            break;
        }
        const auto markRoot = [&](const std::string& folder) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                markTree(fd, 0, true);
                return true;
            }
            if (errno != ENOENT) {
                logMsg(LOG_ERR, "failed to guard " + visibleText(folder) + " (" + std::strerror(errno) + ")");
            }
            return false;
        };
        bool markedNow = false;
        if ((changed && wanted != marked) || std::exchange(remarkAll_, false)) {
            unmarkAll();
            missing.clear();
            for (const std::string& folder : wanted) {
                if (!markRoot(folder)) {
                    missing.push_back(folder);
                }
            }
            marked = wanted;
            markedNow = !wanted.empty();
        } else if (!missing.empty() && Clock::now() - lookedForMissing >= std::chrono::seconds(1)) {
            // A folder made since (the user's first login makes them): guarded once it is there.
            lookedForMissing = Clock::now();
            markedNow = std::erase_if(missing, markRoot) > 0;
        }
        if (markedNow && wanted.size() > missing.size()) {
            updateMode();
            logMsg(LOG_NOTICE, "guarding the documents in " + std::to_string(markedFolders_.load()) + " folders below " +
                                   std::to_string(wanted.size() - missing.size()) + " document folders");
        }
        if (newFolders_ >= 0) {
            pollfd wait{newFolders_, POLLIN, 0};
            if (poll(&wait, 1, 200) > 0 && (wait.revents & POLLIN)) {
                readNewFolders();
            }
        }
    }
}

void DocumentGuard::unmarkAll()
{
    for (int fd : {preContent_.fd, atOpens_.load(), newFolders_}) {
        if (fd >= 0) {
            fanotify_mark(fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        }
    }
    markedFolders_ = 0;
    usesAtOpens_ = false;
    std::lock_guard guard(keptLock_);
    ignored_.clear();
    named_.clear();
}

void DocumentGuard::updateMode()
{
    mode_ = markedFolders_ == 0 ? GuardMode::none
            : usesAtOpens_      ? GuardMode::atWritableOpens
                                : GuardMode::beforeEachChange;
}

bool DocumentGuard::markFolder(int folder)
{
    if (fanotify_mark(preContent_.fd, FAN_MARK_ADD, preContent_.mask | FAN_EVENT_ON_CHILD, folder, nullptr) != 0) {
        const int error = errno;
        if (error != EINVAL && error != EOPNOTSUPP) {
            if (!saidMarkLimit_) {
                logMsg(LOG_ERR, "failed to guard the document folder " + visibleText(getDescriptorPath(folder).value_or("")) +
                                    " (" + std::strerror(error) + "); folders beyond it are not guarded");
                saidMarkLimit_ = true;
            }
            return false;
        }
        // No pre-content events on this kernel or filesystem: at the opens that could change.
        int atOpens = atOpens_.load();
        if (atOpens < 0) {
            atOpens = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID |
                                        FAN_UNLIMITED_QUEUE,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC);
            if (atOpens < 0) {
                logMsg(LOG_ERR, std::string("failed to guard documents at their opens (") + std::strerror(errno) + ")");
                return false;
            }
            atOpens_ = atOpens;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one); // the reader polls it from now on
        }
        if (fanotify_mark(atOpens, FAN_MARK_ADD, openEvents | FAN_EVENT_ON_CHILD, folder, nullptr) != 0) {
            return false;
        }
        if (!saidAtOpens_) {
            logMsg(LOG_WARNING, "documents in " + visibleText(getDescriptorPath(folder).value_or("")) +
                                    " are kept before the opens that could change them, not before each change "
                                    "(no pre-content events here)");
            saidAtOpens_ = true;
        }
        usesAtOpens_ = true;
    }
    if (newFolders_ >= 0) {
        fanotify_mark(newFolders_, FAN_MARK_ADD, folderEvents, folder, nullptr);
    }
    ++markedFolders_;
    updateMode();
    const auto fsid = filesystemOf(folder);
    std::lock_guard guard(foldersLock_);
    if (mountOfLocked(fsid) < 0) {
        mounts_.emplace_back(fsid, dup(folder));
    }
    return true;
}

void DocumentGuard::unmarkFolder(int folder)
{
    bool wasMarked = false;
    for (int group : {preContent_.fd, atOpens_.load()}) {
        wasMarked |= group >= 0 && fanotify_mark(group, FAN_MARK_REMOVE, (group == preContent_.fd ? preContentEvents : openEvents) |
                                                                              FAN_EVENT_ON_CHILD,
                                                 folder, nullptr) == 0;
    }
    if (newFolders_ >= 0) {
        fanotify_mark(newFolders_, FAN_MARK_REMOVE, folderEvents, folder, nullptr);
    }
    if (wasMarked && markedFolders_ > 0) {
        --markedFolders_;
    }
}

void DocumentGuard::markTree(int folder, int depth, bool add)
{
    if (!add) {
        unmarkFolder(folder);
    }
    if ((add && !markFolder(folder)) || depth >= deepestFolder) {
        close(folder);
        return;
    }
    // A cache tagged while it was being marked: the tag came before the mark could tell of it.
    if (add && !holdsDocuments("folder", [folder](const char* tag) { return faccessat(folder, tag, F_OK, AT_SYMLINK_NOFOLLOW) == 0; })) {
        unmarkFolder(folder);
        close(folder);
        return;
    }
    DIR* entries = fdopendir(folder);
    if (!entries) {
        close(folder);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const int child = openat(dirfd(entries), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            continue;
        }
        if (!add || holdsDocuments(name, [child](const char* tag) { return faccessat(child, tag, F_OK, AT_SYMLINK_NOFOLLOW) == 0; })) {
            markTree(child, depth + 1, add);
        } else {
            close(child);
        }
    }
    closedir(entries);
}

void DocumentGuard::readNewFolders()
{
    alignas(fanotify_event_metadata) static thread_local std::array<char, readBufferSize> buffer;
    for (;;) {
        const ssize_t length = read(newFolders_, buffer.data(), buffer.size());
        if (length <= 0) {
            return;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->mask & FAN_Q_OVERFLOW) {
                // Some new folders went unseen: everything is marked again.
                remarkAll_ = true;
                continue;
            }
            if (event->event_len <= event->metadata_len) {
                continue;
            }
            const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(
                reinterpret_cast<const char*>(event) + event->metadata_len);
            if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) {
                continue;
            }
            auto* handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
            const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
            int fsid[2];
            std::memcpy(fsid, &info->fsid, sizeof fsid);
            int mount = -1;
            {
                std::lock_guard guard(foldersLock_);
                mount = mountOfLocked({fsid[0], fsid[1]});
            }
            const int parent = mount < 0 ? -1 : open_by_handle_at(mount, handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) {
                continue;
            }
            if (!(event->mask & FAN_ONDIR)) {
                // A folder tagged once it was guarded already is a cache after all.
                if (!holdsDocuments("folder", [name](const char* tag) { return std::strcmp(name, tag) == 0; })) {
                    markTree(parent, 0, false);
                    updateMode();
                } else {
                    close(parent);
                }
                continue;
            }
            const int child = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(parent);
            if (child < 0) {
                continue;
            }
            if (holdsDocuments(name, [child](const char* tag) { return faccessat(child, tag, F_OK, AT_SYMLINK_NOFOLLOW) == 0; })) {
                markTree(child, 0, true);
                updateMode();
            } else {
                close(child);
            }
        }
    }
}

int DocumentGuard::mountOfLocked(const std::pair<int, int>& fsid) const
{
    for (const auto& [id, fd] : mounts_) {
        if (id == fsid) {
            return fd;
        }
    }
    return -1;
}

// --- questions ---

void DocumentGuard::readLoop()
{
    while (!stopping_) {
        const int atOpens = atOpens_.load();
        pollfd waits[] = {{preContent_.fd, POLLIN, 0}, {wake_, POLLIN, 0}, {atOpens, POLLIN, 0}};
        const int ready = poll(waits, atOpens >= 0 ? 3 : 2, 1000);
        if (ready < 0 && errno != EINTR) {
            logMsg(LOG_ERR, std::string("failed to wait for document changes (") + std::strerror(errno) + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (waits[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
        }
        if (waits[0].revents & POLLIN) {
            readQuestions(preContent_);
        }
        if (atOpens >= 0 && (waits[2].revents & POLLIN)) {
            readQuestions(Group{atOpens, openEvents, false});
        }
    }
}

void DocumentGuard::readQuestions(const Group& group)
{
    alignas(fanotify_event_metadata) static thread_local std::array<char, readBufferSize> buffer;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Question>> read;
    for (;;) {
        const ssize_t length = ::read(group.fd, buffer.data(), buffer.size());
        if (length <= 0) {
            break;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) {
                continue;
            }
            const auto allowNow = [&] {
                const fanotify_response response{event->fd, FAN_ALLOW};
                [[maybe_unused]] const ssize_t written = write(group.fd, &response, sizeof response);
                close(event->fd);
                ++questions_;
            };
            // The daemon's own threads are answered here and now, never behind the workers: one
            // may hold a lock a worker waits for (the store's, the process table's).
            if (faccessat(ownThreads_, std::to_string(event->pid).c_str(), F_OK, 0) == 0) {
                allowNow();
                continue;
            }
            // Nothing of the asking thread is read here: a thread in the midst of an exec holds
            // the lock /proc needs to show it, and this thread must always be free to answer at
            // the bound.
            auto question = std::make_shared<Question>();
            question->group = group.fd;
            question->groupMask = group.mask;
            question->preContent = group.preContent;
            question->isOpen = (event->mask & FAN_OPEN_PERM) != 0;
            question->thread = event->pid;
            question->fd = event->fd;
            question->file = EventFile(event->fd, nullptr);
            question->deadline = now + options_.answerWithin;
            read.push_back(std::move(question));
        }
    }
    if (read.empty()) {
        return;
    }
    {
        std::lock_guard guard(pendingLock_);
        while (!pending_.empty() && pending_.front()->answeredFlag.load()) {
            pending_.pop_front(); // the watchman wakes only at deadlines
        }
        const bool wasEmpty = pending_.empty();
        pending_.insert(pending_.end(), read.begin(), read.end());
        if (wasEmpty) {
            pendingAdded_.notify_one();
        }
    }
    // Most questions come from a writer found proven a moment ago: answered here, without a
    // worker's hop. What this looks up of the thread (its executable) takes none of the locks an
    // exec holds, and should it ever wait, the watchman answers at the bound all the same.
    std::vector<std::shared_ptr<Question>> forWorkers;
    for (const auto& question : read) {
        if (!wasProvenJustNow(question->thread)) {
            forWorkers.push_back(question);
            continue;
        }
        // Its reads and writes through what it opens need no question from then on.
        answer(*question, [&] {
            if (question->isOpen) {
                quietForProven(*question);
            }
        });
        std::lock_guard guard(question->lock);
        question->file.reset();
    }
    if (forWorkers.empty()) {
        return;
    }
    {
        std::lock_guard guard(pendingLock_);
        work_.insert(work_.end(), forWorkers.begin(), forWorkers.end());
    }
    for (std::size_t i = 0; i < forWorkers.size() && i < std::max(1u, options_.threads); ++i) {
        workReady_.notify_one();
    }
}

void DocumentGuard::watchLoop()
{
    std::unique_lock lock(pendingLock_);
    while (!stopping_) {
        while (!pending_.empty() && pending_.front()->answeredFlag.load()) {
            pending_.pop_front();
        }
        if (pending_.empty()) {
            pendingAdded_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            continue;
        }
        const std::shared_ptr<Question> first = pending_.front();
        if (first->deadline > Clock::now()) {
            // Later questions have later deadlines: the first one's is the next to come.
            pendingAdded_.wait_until(lock, first->deadline);
            continue;
        }
        pending_.pop_front();
        lock.unlock();
        if (answer(*first, {})) {
            ++late_;
            ++unprotected_;
        }
        lock.lock();
    }
}

bool DocumentGuard::answer(Question& question, const std::function<void()>& beforeAnswer)
{
    std::lock_guard guard(question.lock);
    if (question.answeredFlag.load()) {
        return false;
    }
    if (beforeAnswer) {
        beforeAnswer();
    }
    const fanotify_response response{question.fd, FAN_ALLOW};
    if (write(question.group, &response, sizeof response) != static_cast<ssize_t>(sizeof response)) {
        logMsg(LOG_ERR, std::string("failed to answer a document change (") + std::strerror(errno) + ")");
    }
    question.answeredFlag = true;
    ++questions_;
    return true;
}

void DocumentGuard::work()
{
    for (;;) {
        std::shared_ptr<Question> question;
        {
            std::unique_lock lock(pendingLock_);
            workReady_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (stopping_) {
                return;
            }
            question = std::move(work_.front());
            work_.pop_front();
        }
        handle(*question);
        // The descriptor goes once answered; the answer names only its number.
        std::lock_guard guard(question->lock);
        question->file.reset();
    }
}

void DocumentGuard::handle(Question& question)
{
    if (question.answeredFlag.load()) {
        return; // answered at the bound while it waited for a thread
    }
    // Most questions left are reads, or come from a writer found proven since the reader looked:
    // told apart by one look at the system call, before anything else.
    const ChangeKind kind = kindOf(question.thread, question.fd, question.isOpen, question.preContent);
    if ((kind == ChangeKind::read && !question.isOpen) || wasProvenJustNow(question.thread)) {
        answer(question, [&] {
            if (kind != ChangeKind::read || question.isOpen) {
                quietForProven(question);
            }
        });
        return;
    }
    const auto document = question.file.identity();
    const auto group = getThreadGroup(question.thread);
    if (!group || *group == self_) {
        answer(question, {});
        return;
    }
    if (kind == ChangeKind::read || !document) {
        if (question.isOpen && document) {
            const ProcessIdentity opener = identifyProcess(*group);
            if (decisions_.needsOriginal && decisions_.needsOriginal(opener)) {
                // Its reads and writes through what it opens are asked about again.
                hearAgain(question);
                keepNameOnce(question, *document, opener);
            } else {
                provenJustNow(question.thread);
                quietForProven(question);
            }
        }
        answer(question, {});
        return;
    }
    // One keep per document: a second question about it waits for the first one's end.
    {
        std::unique_lock lock(keptLock_);
        keepDone_.wait_until(lock, question.deadline, [&] { return !inFlight_.contains(*document); });
        forgetIfAnotherFileLocked(*document, question.fd);
        if (ignored_.contains(*document) || inFlight_.contains(*document)) {
            lock.unlock();
            answer(question, {});
            return;
        }
        inFlight_[*document] = 1;
    }
    const ProcessIdentity writer = identifyProcess(*group);
    bool keptNow = false;
    bool leaveAlone = false;
    if (decisions_.needsOriginal && decisions_.needsOriginal(writer)) {
        leaveAlone = true;
        // A file with nothing in it yet has no original: what follows is the writer's own.
        if (question.file.size().value_or(0) > 0) {
            // Kept before the bound, with a margin for the answer itself.
            const auto keepBy = question.deadline - options_.answerWithin / 10;
            keptNow = decisions_.keepOriginal && decisions_.keepOriginal(question.file, writer, keepBy);
            leaveAlone = keptNow;
            if (!keptNow) {
                ++unprotected_;
                if (decisions_.unprotected) {
                    decisions_.unprotected(question.file, writer);
                }
            }
        }
    }
    const bool proven = !leaveAlone && !keptNow;
    if (proven) {
        provenJustNow(question.thread);
    }
    const bool inTime = answer(question, [&] {
        if (leaveAlone) {
            ignore(question, *document);
        } else if (proven) {
            quietForProven(question);
        }
    });
    if (keptNow) {
        if (inTime) {
            ++kept_;
        } else if (decisions_.unprotected) {
            decisions_.unprotected(question.file, writer); // kept after the change was let through
        }
    }
    {
        std::lock_guard guard(keptLock_);
        inFlight_.erase(*document);
    }
    keepDone_.notify_all();
}

void DocumentGuard::keepNameOnce(Question& question, const FileOnDevice& document, const ProcessIdentity& opener)
{
    if (!decisions_.keepName) {
        return;
    }
    {
        std::lock_guard guard(keptLock_);
        forgetIfAnotherFileLocked(document, question.fd);
        if (ignored_.contains(document) || !named_.emplace(document, handleOf(question.fd)).second) {
            return;
        }
    }
    const auto keepBy = question.deadline - options_.answerWithin / 10;
    if (question.file.size().value_or(0) == 0 || !decisions_.keepName(question.file, opener, keepBy)) {
        std::lock_guard guard(keptLock_);
        named_.erase(document);
    }
}

void DocumentGuard::forgetIfAnotherFileLocked(const FileOnDevice& document, int fd)
{
    const auto ignored = ignored_.find(document);
    const auto named = named_.find(document);
    if (ignored == ignored_.end() && named == named_.end()) {
        return;
    }
    // The inode number of a file removed since, given to a new one: what was done for the old
    // one (and its marks, gone with it) says nothing of this one.
    const std::vector<unsigned char> handle = handleOf(fd);
    if (ignored != ignored_.end() && ignored->second.handle != handle) {
        ignored_.erase(ignored);
    }
    if (named != named_.end() && named->second != handle) {
        named_.erase(named);
    }
}

void DocumentGuard::quietForProven(const Question& question)
{
    quietForProven(Group{question.group, question.groupMask, question.preContent}, question.fd);
}

void DocumentGuard::quietForProven(const Group& group, int fd)
{
    // Before each change only: where opens alone are asked, there is nothing more to quieten.
    if (group.preContent) {
        fanotify_mark(group.fd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, FAN_PRE_ACCESS, fd, nullptr);
    }
}

ChangeKind DocumentGuard::kindOf(pid_t thread, int fd, bool isOpen, bool preContent) const
{
    const auto sameFile = [&](int descriptor) {
        struct stat event {};
        const std::string path = "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(descriptor);
        return fstat(fd, &event) == 0 &&
               identityAt(path.c_str()) == FileOnDevice{static_cast<std::uint64_t>(event.st_dev),
                                                        static_cast<std::uint64_t>(event.st_ino)};
    };
    return changeKindOf(readProcessFileStart(thread, "syscall", 256).value_or(""), isOpen, !preContent, sameFile);
}

void DocumentGuard::provenJustNow(pid_t thread)
{
    const auto runs = identityAt(("/proc/" + std::to_string(thread) + "/exe").c_str());
    if (!runs) {
        return;
    }
    std::lock_guard guard(provenLock_);
    if (provenAt_.size() >= provenKept) {
        provenAt_.clear(); // a flood of writers: only the recent ones matter
    }
    provenAt_[thread] = {Clock::now(), *runs};
}

bool DocumentGuard::wasProvenJustNow(pid_t thread) const
{
    {
        std::lock_guard guard(provenLock_);
        const auto found = provenAt_.find(thread);
        if (found == provenAt_.end() || Clock::now() - found->second.first >= provenFor) {
            return false;
        }
    }
    // Still running what it was proven running: an exec since is judged anew.
    const auto runs = identityAt(("/proc/" + std::to_string(thread) + "/exe").c_str());
    std::lock_guard guard(provenLock_);
    const auto found = provenAt_.find(thread);
    return runs && found != provenAt_.end() && found->second.second == *runs;
}

void DocumentGuard::hearAgain(const Question& question)
{
    if (question.preContent) {
        fanotify_mark(question.group, FAN_MARK_REMOVE | FAN_MARK_IGNORE, FAN_PRE_ACCESS, question.fd, nullptr);
    }
}

void DocumentGuard::ignore(const Question& question, const FileOnDevice& document)
{
    if (fanotify_mark(question.group, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, question.groupMask, question.fd, nullptr) != 0) {
        return;
    }
    Ignored entry;
    entry.group = question.group;
    entry.groupMask = question.groupMask;
    entry.fsid = filesystemOf(question.fd);
    entry.handle = handleOf(question.fd);
    std::lock_guard guard(keptLock_);
    ignored_[document] = std::move(entry);
}

std::vector<FileOnDevice> DocumentGuard::ignoredDocuments() const
{
    std::lock_guard guard(keptLock_);
    std::vector<FileOnDevice> documents;
    documents.reserve(ignored_.size());
    for (const auto& [document, entry] : ignored_) {
        documents.push_back(document);
    }
    return documents;
}

void DocumentGuard::watchAgain(const FileOnDevice& document)
{
    Ignored entry;
    {
        std::lock_guard guard(keptLock_);
        named_.erase(document);
        const auto found = ignored_.find(document);
        if (found == ignored_.end()) {
            return;
        }
        entry = std::move(found->second);
        ignored_.erase(found);
    }
    if (entry.handle.empty()) {
        return;
    }
    int mount = -1;
    {
        std::lock_guard guard(foldersLock_);
        mount = mountOfLocked(entry.fsid);
    }
    auto* handle = reinterpret_cast<file_handle*>(entry.handle.data());
    // A path-only descriptor: opening the document for real would ask this very guard. The
    // kernel marks such a descriptor only through its name under /proc.
    const int fd = mount < 0 ? -1 : open_by_handle_at(mount, handle, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return; // gone: its mark went with it
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (identityAt(path.c_str()) == document) {
        fanotify_mark(entry.group, FAN_MARK_REMOVE | FAN_MARK_IGNORE, entry.groupMask, AT_FDCWD, path.c_str());
    }
    close(fd);
}

} // namespace platform
