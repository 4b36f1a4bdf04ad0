#pragma once
// Holds each change to a protected document until its original is kept. The kernel asks before
// a write, truncate, fallocate, copy or clone into a file, and before a shared writable mapping
// (fanotify's pre-content events), and before an open that truncates; the answer waits while
// the original is read through the event's own descriptor and kept. Every question is answered
// within a bound, on threads of the guard's own: a keep that does not finish in time lets the
// change through, counted as unprotected, and should the daemon end, the kernel lets through
// whatever was waiting. Once a document's original is kept, the kernel is told to ask no more
// about it, so a writer pays per document, not per write.
//
// On a kernel (or filesystem) without pre-content events, a folder is guarded at the opens that
// could change its files instead: every write, truncate and mapping needs such an open first.
//
// The folders are given whole: every folder below them is marked too, but for dot-folders,
// caches and build trees, and folders made or moved in later are marked as they appear.
#include "Platform/EventFile.h"
#include "Platform/ProcessQueries.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// How the guarded folders are watched.
enum class GuardMode {
    none,              // no folder is guarded
    beforeEachChange,  // every folder: before each change (pre-content events)
    atWritableOpens,   // some or all folders: at opens that could change a file (no pre-content events there)
};

// What a change is, as the guard tells it from the writer's system call.
enum class ChangeKind {
    read,      // no change: a read, a private or read-only mapping, a copy out of the file
    change,    // a write, truncate, fallocate, copy or clone into it, a shared writable mapping
    truncates, // an open that cuts the file to nothing
    unknown,   // not told apart (a page fault, an asynchronous submission): taken as a change
};

// Tells a change from a read by the system call a thread is blocked in: its number and
// arguments as /proc/TID/syscall gives them. sameFile says whether one of the thread's
// descriptors is the event's file (for calls that name two files). Exposed for tests.
ChangeKind changeKindOf(const std::string& syscallLine, bool isOpen, bool opensGuardWrites,
                        const std::function<bool(int descriptor)>& sameFile);

// Whether a folder of this name holds documents: dot-folders, caches and build trees do not.
// hasEntry asks whether the folder holds an entry of that name (a cache or build tree's mark).
bool holdsDocuments(const std::string& name, const std::function<bool(const char* entry)>& hasEntry);

class DocumentGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Decisions {
        // Whether this writer's changes need the original kept first. Asked on the guard's
        // threads; it may read /proc.
        std::function<bool(const ProcessIdentity& writer)> needsOriginal;
        // Keeps the original of the file before the writer changes it: true once kept; false
        // when it could not be, or not before the deadline. Reads only through the descriptor.
        std::function<bool(const EventFile& original, const ProcessIdentity& writer, Clock::time_point deadline)>
            keepOriginal;
        // Keeps the document, opened by such a writer without changing it, from being freed by a
        // removal or a rename over it (a second name for the very file), as the writer may never
        // write it; false when it could not. Once per document; optional.
        std::function<bool(const EventFile& document, const ProcessIdentity& writer, Clock::time_point deadline)>
            keepName;
        // A change let through without its original kept (could not be kept, or not in time).
        std::function<void(const EventFile& document, const ProcessIdentity& writer)> unprotected;
    };

    struct Options {
        // Every question is answered within this, kept or not: long enough for a loaded machine
        // to copy a document of a few megabytes, short enough that a stalled store holds the
        // user's programs for a moment only.
        std::chrono::milliseconds answerWithin{3000};
        // As many as the threads of a busy writer that change documents at once.
        unsigned threads = 16;
    };

    DocumentGuard(Decisions decisions, Options options);
    // Stops its threads; the kernel lets through what is still waiting.
    ~DocumentGuard();
    DocumentGuard(const DocumentGuard&) = delete;
    DocumentGuard& operator=(const DocumentGuard&) = delete;

    // Makes the notification groups and starts the threads. False (errno kept) when documents
    // cannot be guarded at all.
    bool start();

    // Guards these folders, and every folder below them, from now on, in place of those given
    // before; folders that do not exist are left out. Safe on any thread.
    void guard(const std::vector<std::string>& folders);

    // Asks again about a document that was let alone once its original was kept, for when that
    // original is dropped or put back.
    void watchAgain(const FileOnDevice& document);

    // The documents let alone now, their originals kept.
    std::vector<FileOnDevice> ignoredDocuments() const;

    GuardMode mode() const { return mode_.load(); }
    // The folders marked now, those below the given ones included.
    std::size_t markedFolders() const { return markedFolders_.load(); }

    struct Counts {
        std::uint64_t questions = 0; // permission events answered
        std::uint64_t kept = 0;      // originals kept
        std::uint64_t unprotected = 0;
        std::uint64_t late = 0;      // answered at the bound, the keep unfinished
    };
    Counts counts() const;

private:
    struct Question;
    struct Group {
        int fd = -1;
        std::uint64_t mask = 0;
        bool preContent = false;
    };

    // The reader: questions in, each listed for the watchman before anything else, and those of a
    // writer found proven a moment ago answered at once (no worker's hop).
    void readLoop();
    void readQuestions(const Group& group);
    // The watchman: answers at the bound what is still open. It reads nothing of any process, so
    // it is free to answer whatever the reader or a worker waits for.
    void watchLoop();
    // The workers: each question judged and, where the writer needs it, its original kept.
    void work();
    void handle(Question& question);
    // Answers "allow" unless it was answered already (beforeAnswer runs first, then); true when
    // this call answered it.
    bool answer(Question& question, const std::function<void()>& beforeAnswer);
    void ignore(const Question& question, const FileOnDevice& document);
    void keepNameOnce(Question& question, const FileOnDevice& document, const ProcessIdentity& opener);
    // A document opened or changed by a writer that needs no original kept: its reads and writes
    // are not asked about from then on, only its opens, until a writer that does opens it.
    void quietForProven(const Question& question);
    void quietForProven(const Group& group, int fd);
    // What the thread's system call does to the file open at fd.
    ChangeKind kindOf(pid_t thread, int fd, bool isOpen, bool preContent) const;
    // A thread whose process was found proven a moment ago is taken at that for a moment more:
    // a busy writer's opens are answered without a decision each. A moment is too short for its
    // thread id to be given to another.
    void provenJustNow(pid_t thread);
    bool wasProvenJustNow(pid_t thread) const;
    static constexpr std::chrono::milliseconds provenFor{50};
    static constexpr std::size_t provenKept = 4096;
    void hearAgain(const Question& question);
    // Drops what is noted of a document whose inode number now belongs to another file.
    void forgetIfAnotherFileLocked(const FileOnDevice& document, int fd);

    // The marker: the folders wanted, and new folders as they appear.
    void markLoop();
    void readNewFolders();
    // Marks the folder (open, a directory) and every document folder below it, or with add
    // false takes the marks of it and every folder below it away; closes it.
    void markTree(int folder, int depth, bool add);
    bool markFolder(int folder);
    void unmarkFolder(int folder);
    void unmarkAll();
    void updateMode();
    // A descriptor on the filesystem with this id, to open handles against; -1 when none.
    int mountOfLocked(const std::pair<int, int>& fsid) const;

    Decisions decisions_;
    Options options_;
    const std::int32_t self_;
    Group preContent_;
    std::atomic<int> atOpens_{-1}; // made only when a folder refuses pre-content events
    int newFolders_ = -1;
    int wake_ = -1;                // an eventfd: a group to read, or the end
    int ownThreads_ = -1;          // /proc/self/task: the daemon's own threads
    std::atomic<bool> stopping_{false};
    std::atomic<GuardMode> mode_{GuardMode::none};
    std::atomic<std::size_t> markedFolders_{0};
    bool usesAtOpens_ = false; // the marker's
    bool remarkAll_ = false;   // the marker's: new folders went unseen
    bool saidAtOpens_ = false;
    bool saidMarkLimit_ = false;

    std::mutex foldersLock_;
    std::condition_variable foldersWanted_;
    std::vector<std::string> wanted_;
    bool foldersChanged_ = false;
    std::vector<std::pair<std::pair<int, int>, int>> mounts_; // filesystem id -> a folder on it

    // Questions not answered yet, in the order they came (their deadlines too), and those no
    // worker has taken yet.
    std::mutex pendingLock_;
    std::deque<std::shared_ptr<Question>> pending_;
    std::deque<std::shared_ptr<Question>> work_;
    std::condition_variable workReady_;
    std::condition_variable pendingAdded_;

    // Documents let alone since their originals were kept, with a handle to reach them again;
    // and those being kept now, which a second question about waits for.
    struct Ignored {
        int group = -1;
        std::uint64_t groupMask = 0;
        std::pair<int, int> fsid;
        std::vector<unsigned char> handle; // a file_handle; empty when none could be had
    };
    mutable std::mutex keptLock_;
    std::condition_variable keepDone_;
    std::map<FileOnDevice, Ignored> ignored_;
    std::map<FileOnDevice, int> inFlight_;
    // Given a second name at an open that changed nothing, with its handle.
    std::map<FileOnDevice, std::vector<unsigned char>> named_;

    mutable std::mutex provenLock_;
    std::map<pid_t, std::pair<Clock::time_point, FileOnDevice>> provenAt_; // and what it ran

    std::atomic<std::uint64_t> questions_{0}, kept_{0}, unprotected_{0}, late_{0};
    std::thread reader_;
    std::thread watchman_;
    std::thread marker_;
    std::vector<std::thread> workers_;
};

} // namespace platform
