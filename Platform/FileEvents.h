#pragma once
// The live source of file events: fanotify marks on every local filesystem, turned into
// (kind, pid, path) facts. Content changes come from close-after-write, renames from the
// rename event with the destination path; a full kernel queue is reported as lost events.
// A file still open after its first write is told of at once and tested a moment later,
// whether or not it was closed by then; the kernel then keeps quiet about that file's
// further writes until it is closed.
// Each event carries the file itself, held open (see EventFile), so that what is tested is
// what was written, not whatever its name leads to later.
#include "Platform/EventFile.h"
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessQueries.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct fanotify_event_metadata;

namespace platform {

enum class FileEventKind : uint16_t {
    removed = 1, // a name taken out of its folder; reported only while asked for (reportRemovals)
    // The first write to a file that stays open: told at once, with the file, before anything
    // else is known of it. Its contents come as a content change (beforeClose) modificationTestDelay
    // later unless the file is closed first.
    modifying = 2,
    rename = 3,
    contentModified = 4,
    eventsDropped = 999,
};

// The writer of an event as the kernel names it: the process behind the event's pidfd.
struct EventWriter {
    // Its pid with its start time; the start time is none once it has ended and been collected.
    ProcessIdentity process;
    // The file it ran when the event was read; none once it has ended, or when it cannot be told.
    std::optional<FileIdentity> executable;
    // It had ended by the time the event was read (a zombie included).
    bool hasEnded = false;
    // Known through the event's pidfd; false where the kernel gives none, when only the pid
    // number (looked up as the event was read) stands for it.
    bool isNamedByKernel = false;
};

struct FileEvent {
    FileEventKind kind;
    pid_t pid;        // the writer (thread-group id); 0 for lost events
    // The file written, or a rename's destination. Empty for lost events, for an event not
    // named yet, and for a file whose path cannot be given (longer than the kernel spells out,
    // or in a folder that is no longer reachable); its file is still there to be tested.
    std::string path;
    EventFile file;   // the file itself, open for reading; none for lost events and unnamed renames
    // Read but not named yet (see FileEvents::name): whoever keeps it has it named; one dropped
    // unnamed has cost little more than the kernel's read.
    bool unnamed = false;
    // The writer, pid included.
    EventWriter writer;
    // A content change read while the file was still open or mapped for writing: its close
    // (or a later look) is another event.
    bool beforeClose = false;
    // An unnamed rename's records as the kernel gave them, read when it is named.
    std::vector<unsigned char> renameRecords;
};

// One mounted filesystem from a mountinfo listing.
struct MountEntry {
    std::string device;     // "major:minor"
    std::string root;       // the folder of the filesystem that is mounted here
    std::string mountPoint; // unescaped
    std::string fsType;
    bool readOnly;          // the filesystem itself (not just this mount) is read-only
    int id = 0;             // the mount's number, as /proc/PID/fdinfo names it
};

// Parses /proc/self/mountinfo text; lines that do not parse are left out.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// Whether events on a filesystem of this type are worth watching: local filesystems that
// hold files, not kernel pseudo filesystems or network shares.
bool isWatchedFilesystemType(const std::string& fsType);

// How many events the kernel keeps for the daemon before it reports the rest lost.
enum class KernelQueue {
    unlimited, // as many as come: a burst of a build or an unpacked archive is delivered whole
    bounded,   // the kernel's default (16384), for showing what happens when it is full
};

class FileEvents {
public:
    // How long after its first write a file still open is tested.
    static constexpr std::chrono::milliseconds modificationTestDelay{150};
    // A file its writer still maps shared and writable when tested is tested again after each
    // of these waits, in turn, until it is closed (its last mapping gone).
    static constexpr std::array<std::chrono::milliseconds, 5> mappedRetests{
        {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
         std::chrono::seconds(16)}};

    // onlyUnder, when not empty, is a folder: events for files outside it are dropped here,
    // and so are events whose path cannot be given, since nothing shows them inside it.
    // openFileLimit bounds the event files open at once, wherever the events are by then.
    explicit FileEvents(std::string onlyUnder = {}, std::size_t openFileLimit = EventFileBudget::defaultLimit(),
                        KernelQueue queue = KernelQueue::unlimited);
    ~FileEvents();
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    // Creates the notification groups and marks every watched filesystem. False (errno
    // kept for the caller) when content changes cannot be watched at all; a kernel without
    // rename events is logged once and runs on without them.
    bool open();
    bool watchesRenames() const { return renameFd_ >= 0; }

    // Waits until events arrive (or timeoutMs passes; -1 waits for good), then appends one
    // batch of what can be read now, no more events than the open-file budget has room for.
    // Writes and renames come unnamed, each with its writer and (but for a rename) its file:
    // the caller decides whose events it keeps and names those (name), so that a trusted
    // writer's burst costs little more than the kernel's read. Removals and lost events come
    // named. After a read that emptied the kernel's queue, the next wait begins no sooner than a
    // millisecond after the previous one ended, so that a steady stream is read in batches. Picks up
    // filesystems mounted since the last call. False (errno set) only when waiting fails.
    bool read(std::vector<FileEvent>& out, int timeoutMs = -1);

    // Names an event this source read unnamed, before the next read: its path (a rename's
    // destination), a rename's file, and, for a file still open or mapped for writing, its test
    // later. onlyFilesOf: the user whose files alone are named, for a writer whose other events
    // the caller drops (its maps are not read for later looks). False when the event is to be dropped: a file of
    // another user then, one no longer a linked regular file, outside the folder the source is
    // limited to, written by this process, or a first write whose test is awaited already or
    // finds no room.
    bool name(FileEvent& event, std::optional<uid_t> onlyFilesOf = std::nullopt);

    // Whether the kernel names each event's writer by a pidfd (Linux 5.15 and later); without,
    // writers are known by their pid as the event is read, which the log says once.
    bool namesWriters() const { return namesWriters_; }

    // Every event the kernel made before this moment has been read: the start of the last
    // read that emptied both queues.
    std::chrono::steady_clock::time_point caughtUpTo() const { return caughtUpTo_; }

    // Whether removals are wanted from the next read on; while not, the kernel's removal
    // events are dropped unnamed.
    void reportRemovals(bool wanted) { removalsWanted_ = wanted; }

    // The event files held open now, wherever their events are, against their limit.
    const EventFileBudget& openFiles() const { return *budget_; }

private:
    void refreshMarks();
    void readContentGroup(std::vector<FileEvent>& out);
    void readRenameGroup(std::vector<FileEvent>& out);
    void noteOverflow(std::vector<FileEvent>& out);
    void noRenames(int error); // logged once; renames stay unwatched from then on
    bool isSkipped(pid_t pid, const std::string& path) const;
    // A first write to a file that stays open: the file's further writes are ignored until it is
    // closed; the event is told unnamed, and named (see nameModification) it is a modifying
    // notice with a test later.
    void readModification(const fanotify_event_metadata& event, int pidfd, std::vector<FileEvent>& out);
    bool nameModification(FileEvent& event, const FileOnDevice& identity);
    // The renamed file and the rename's destination, from the records kept with the event.
    void nameRename(FileEvent& event, std::optional<uid_t> onlyFilesOf);
    // A close after writing: the file's writes are heard again, and a test still to come is
    // the close's own now.
    void noteClosed(const EventFile& file);
    // A file its writer maps shared and writable at its close is tested again later.
    void retestWhileMapped(const FileEvent& event, const FileOnDevice& identity);
    // The tests whose time has come, as content changes before close.
    void emitDueTests(std::vector<FileEvent>& out);
    // Whether the writer maps the file shared and writable; looked up once per run of a
    // writer's events in a read.
    bool mapsSharedWritable(pid_t pid, const FileOnDevice& file);
    // Milliseconds until the next test is due, at most timeoutMs (-1: no limit).
    int untilNextTest(int timeoutMs) const;
    // The writer of an event with this pid and pidfd (negative when none was given), closing
    // the pidfd. Looked up once per run of a writer's events in a read: within it its pid
    // cannot have been handed to another process.
    const EventWriter& writerOf(pid_t pid, int pidfd);
    // The path of a directory entry (a rename's destination, a removed name) from its
    // directory handle and name; empty when the directory cannot be reached.
    std::string renameDestination(const void* info, size_t length) const;
    // The renamed file itself, opened through its own handle; none when it is not a regular
    // file that is still linked.
    EventFile openRenamedFile(const void* info, size_t length) const;
    // A descriptor of a mount of the filesystem, to open handles against; -1 when unknown.
    int openMountOf(const std::pair<int, int>& fsid) const;

    std::string onlyUnder_; // with a trailing slash, or empty
    bool removalsWanted_ = false;
    unsigned queueFlags_;   // FAN_UNLIMITED_QUEUE or nothing
    std::shared_ptr<EventFileBudget> budget_;
    int contentFd_ = -1;   // classic group: an open descriptor with every close-after-write
    int renameFd_ = -1;    // directory-handle-and-name group: renames
    int mountInfoFd_ = -1; // polled for mount-table changes
    pid_t self_ = 0;
    bool inOverflow_ = false;
    bool sawOverflowThisRead_ = false;
    // When the last wait ended, and whether the read after it left the content queue empty.
    std::chrono::steady_clock::time_point lastWake_;
    bool contentQueueEmptied_ = false;
    bool namesWriters_ = false;
    // The writer last looked up within the current batch, by pid.
    EventWriter lastNamed_;
    bool lastNamedValid_ = false;
    std::size_t contentEventLength_ = 0; // one close-after-write event with what the group reports
    std::chrono::steady_clock::time_point caughtUpTo_{};
    bool renameQueueEmptied_ = false;
    std::set<std::string> markedDevices_;
    // Files whose writes the kernel ignores until their next close.
    std::set<FileOnDevice> quietUntilClosed_;
    // Files closed in the last read: a first write of theirs named after it has no test to come.
    std::set<FileOnDevice> closedInLastRead_;
    static constexpr std::size_t quietFilesAtMost = 16384;
    // A file still open (or mapped) after a write, to be tested when due.
    struct DueTest {
        std::chrono::steady_clock::time_point due;
        FileOnDevice identity;
        EventFile file;
        std::string path;
        EventWriter writer;
        std::size_t retestsDone = 0;
    };
    std::vector<DueTest> dueTests_;
    // A quarter of the open-file budget at most: files awaiting their test must not keep the
    // source from reading the events that would close them.
    std::size_t dueTestsAtMost() const { return budget_->limit() / 4; }
    // The writer whose shared writable mappings were last read within the current batch.
    pid_t mappingsOf_ = 0;
    std::vector<FileOnDevice> mappings_;
    // filesystem id -> a mount point of it, to open directory handles against
    std::vector<std::pair<std::pair<int, int>, std::string>> renameMounts_;
};

} // namespace platform
