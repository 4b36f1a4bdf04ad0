#pragma once
// One known process: identity, ancestry, the record of its executable, and the files it has
// lately been seen to leave encrypted.
#include "Daemon/AtomicShared.h"
#include "Daemon/Binary.h"
#include "Daemon/EncryptedFiles.h"
#include "Daemon/SmallFilePool.h"
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessQueries.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Process;

// How a record reaches the others of its table: the record published for a pid (null when
// there is none), and the daemon's own pid, which never counts as an author.
struct ProcessTableLookup {
    std::function<std::shared_ptr<Process>(std::int32_t pid)> find;
    std::int32_t daemonPid = -1;
};

class Process : public std::enable_shared_from_this<Process> {
public:
    // A monotonic clock: a stepped wall clock must neither stretch nor empty the window.
    using Clock = std::chrono::steady_clock;
    // How long a reader (a file event, a descendant's classification) waits for a pending
    // classification before it goes on without it.
    static constexpr std::chrono::seconds classificationWait{5};

    // Identity, set by the one thread that builds the record before it is published.
    std::int32_t pid = -1;
    // When the process holding pid started; with pid it names this process and no later one
    // given the same pid. Signals go only to the process it names.
    std::optional<unsigned long long> startTime;
    std::int32_t ppid = -1;
    // When the parent started, where the source says so; otherwise read when the ancestors are.
    std::optional<unsigned long long> parentStartTime;
    // Its real user, where the source says so (the kernel's tracepoints do).
    std::optional<std::uint32_t> uid;
    // How the record came: the start-up listing (or a launch notice), or a fork or an exec
    // that the live source announced.
    enum class Origin { listing, fork, exec };
    Origin origin = Origin::listing;
    std::string path; // empty while not known
    std::vector<std::string> arguments;
    // The file it runs, once opened through the process.
    std::optional<platform::FileIdentity> executableFile;
    std::vector<platform::ProcessIdentity> ancestors; // parent first, each as it was when the walk ran
    // The parent's record, where the table held it as the record was made: the family is kept
    // through it whatever happens to the parent (it ends, its pid goes to another process).
    std::shared_ptr<Process> parentRecord;
    // Set by classification, which may end after the record is published: until the record is
    // classified both read as unset, and the record trusts nothing. The untrusted ancestor is
    // set before the binary, so whoever sees the binary sees it too.
    AtomicShared<Process> untrustedAncestor;
    AtomicShared<Binary> binary;

    // Set once the process has been reported to the user; read by the filter without a lock.
    std::atomic<bool> wasReported{false};
    // Set when the process (or the family it heads) is suspended and its alert waits for its
    // turn or for the answer: its later events are dropped at once.
    std::atomic<bool> isAlertPending{false};
    // Set once the live process source has announced its end.
    std::atomic<bool> hasEnded{false};
    // Set when it was found gone as it was to be stopped: nobody is asked about it, and its
    // later files still count for its untrusted ancestor and its executable.
    std::atomic<bool> endedBeforeItsStop{false};

    // pid with startTime.
    platform::ProcessIdentity identity() const { return {pid, startTime}; }
    // Whether the untrusted ancestor is the image this very process ran before an exec in
    // place: what it writes is that image's work, and so is any report of it.
    bool execedFromUntrustedAncestor() const;

    // Whether the record was published before its classification ended, and that has not
    // ended yet. A record made whole before publication is never pending.
    bool isClassificationPending() const;
    // Waits (at most until deadline) for a pending classification to end; true once it has.
    bool waitForClassification(Clock::time_point deadline) const;
    // Called by the process monitor around a classification that runs after publication.
    void beginClassification();
    void endClassification();

    // Appends the ancestor chain: the known ppid, then parent after parent up to (not
    // including) 0, stopping at an unknown pid or a process that is its own parent. An
    // earlier record of this very process (pid and start time: its fork's, or the image before
    // an exec) gives its chain and parent whatever its parent is now (one handed on to init or
    // a subreaper is still of its family). Above a parent that has its record in the table
    // (the same process), the chain is that record's, so only processes from before the
    // daemon started, or missed, are walked through /proc.
    void enumerateAncestors(const ProcessTableLookup& table);
    // Makes this the record of a fork of parent, from the parent's record alone: its chain
    // (the parent, then the parent's chain), the file it runs, its path and (when it has none
    // of its own) its arguments. Nothing is read of the child.
    void inheritFrom(const std::shared_ptr<Process>& parent);

    // The nearest ancestor in the process table whose executable is not trusted, or
    // else the untrusted ancestor of the nearest trusted one that has one: what an untrusted
    // program starts is charged to it, whatever it runs and however many steps down. The
    // first process and the daemon itself are never chosen: every chain passes through
    // the one, and the other starts the daemon's own helpers. An ancestor still being
    // classified is waited for; one that stays pending counts as untrusted, since what it
    // runs is not known to be trusted. Without waitForPending (a thread that must not wait),
    // a pending ancestor counts as untrusted at once.
    void validateAncestors(const ProcessTableLookup& table, bool waitForPending = true);

    // Stores the file (known by its device and inode when given, else by its path) with the
    // time now; a file already there only gets the new time and path.
    void recordEncryptedFile(const std::string& filePath, const std::optional<platform::FileOnDevice>& file,
                             Clock::time_point now = Clock::now());
    // Drops the entries recorded more than five seconds before now.
    void refreshEncrytedFiles(Clock::time_point now = Clock::now());
    // Refreshes, then answers whether two or more files remain.
    bool hitEncryptedTheshold(Clock::time_point now = Clock::now());
    // A snapshot of the recorded files' paths, sorted by path.
    std::vector<std::string> encryptedFilePaths() const;
    void clearEncryptedFiles();
    // Whether its counting window still holds a file at now.
    bool hasCountedFiles(Clock::time_point now = Clock::now());
    const EncryptedFiles& encryptedFileRecord() const { return encryptedFiles; }
    // Its small files of late whose bytes are judged together; a family's are its untrusted
    // ancestor's.
    SmallFilePool smallFiles;

    std::string description() const;

    // For a fork's record: the record of the same process once it has run its exec. A write
    // read before the exec was announced is charged to the fork's record; its count belongs
    // to the program that runs now, so it is carried over, and later ones go there.
    AtomicShared<Process> execRecord;
    // This record, or the newest exec record after it.
    std::shared_ptr<Process> newestRecord();
    // Called on the fork's record when the exec's record of the same process is made.
    void supersedeBy(const std::shared_ptr<Process>& exec);

private:
    // Appends the ancestors from parent (current's parent as read) upwards, through /proc.
    void walkAncestorsAbove(std::int32_t current, std::int32_t parent);

    mutable std::mutex classificationLock;
    mutable std::condition_variable classificationEnded;
    // Set and cleared under classificationLock, for the waiters; read without it, as every
    // record on a new process's ancestry is asked.
    std::atomic<bool> classificationPending{false};

    EncryptedFiles encryptedFiles;
};

using ProcessPtr = std::shared_ptr<Process>;
