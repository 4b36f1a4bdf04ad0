#pragma once
// The originals of the user's documents, kept before a writer nothing vouches for first changes
// them, so that what an offender changed can be put back after "Terminate". Each filesystem
// has a store of its own (a copy of a document can only share its blocks, or its inode, on the
// filesystem it is on): the daemon's folder when it lies there, else a hidden folder at the
// filesystem's top, root's alone. Each store has an index that outlives the daemon, so a crash
// loses nothing kept. The stores together are bounded in size (the oldest copies go first) and
// a copy is kept until its writer is proven or for a set time.
//
// Safe on any thread: keep() runs on the permission threads while the responders restore.
#include "Platform/EventFile.h"
#include "Platform/OriginalCopies.h"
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
#include <set>
#include <string>
#include <tuple>
#include <vector>

// Who an original was kept for: the writer, the untrusted ancestor it writes for (when one
// started it), and the file it runs, so that an offender caught as a family, or as the
// processes of one executable, finds what its processes that are gone by then changed.
struct KeptWriter {
    platform::ProcessIdentity process;
    std::optional<platform::ProcessIdentity> untrustedAncestor;
    std::optional<platform::FileOnDevice> executable;
    bool operator==(const KeptWriter&) const = default;
};

// Whose documents are put back or released: an original is theirs when its writer, or the
// untrusted ancestor it wrote for, is one of these processes, or when it ran this executable.
struct Offender {
    std::vector<platform::ProcessIdentity> processes;
    std::optional<platform::FileOnDevice> executable;
};

// One original, as the index holds it.
struct KeptOriginal {
    std::string id;                    // its name in the store, unique there
    platform::FileOnDevice document;   // the document's own file when it was kept
    std::string path;                  // where it was then, for people and for putting it back
    std::string folderHandle;          // its folder, known by the filesystem's handle (hex)
    std::string name;                  // its name in that folder
    platform::FileFacts facts;         // size, mode, owner and times when it was kept
    KeptWriter writer;                 // whose first change it was kept before
    std::int64_t keptAt = 0;           // seconds since the epoch
    platform::CopyMethod method = platform::CopyMethod::copy;
    platform::FileOnDevice copyFile;   // the copy's own file in the store
    std::string store;                 // the store's folder
    bool operator==(const KeptOriginal&) const = default;
};

// What became of one keep.
enum class KeepStatus {
    kept,         // copied (or cloned) and linked: the document can be put back
    alreadyKept,  // this writer's original of this document is kept already
    refused,      // not a filesystem that can keep them (tmpfs, ...), or no store can be made there
    tooLarge,     // larger than the stores' whole limit
    timedOut,     // the copy could not be made by the deadline; nothing kept
    failed,       // anything else; nothing kept
};
struct KeepResult {
    KeepStatus status = KeepStatus::failed;
    std::string reason; // why, for the log, when it is not kept
};

// What a put-back did, one line per document.
struct PutBackResult {
    KeptOriginal original;
    enum class Outcome { restored, unchanged, failed } outcome = Outcome::failed;
    std::string movedAsideTo; // where the changed version went, when there was one
    std::string reason;       // why it failed
};

class KeptOriginals {
public:
    struct Limits {
        std::uint64_t maxBytes = std::uint64_t{2} << 30;  // all stores together
        std::chrono::seconds keepFor = std::chrono::hours(24);
    };
    // Seconds since the epoch; a test passes its own clock.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t systemClock();

    // The name of the hidden store folder at a filesystem's top.
    static constexpr const char* hiddenStoreName = ".tidewall-kept-originals";
    // The name of the store inside the daemon's folder.
    static constexpr const char* daemonStoreName = "keptOriginals";

    // daemonDirectory: the store for the documents on its filesystem lies in it.
    KeptOriginals(std::string daemonDirectory, Limits limits, Clock clock = systemClock);
    ~KeptOriginals();
    KeptOriginals(const KeptOriginals&) = delete;
    KeptOriginals& operator=(const KeptOriginals&) = delete;

    // Reads the stores an earlier run kept: the daemon folder's and the hidden folder at each
    // mounted filesystem's top. A damaged index is set aside (logged) and its copies left in
    // place. Call once, before the first keep.
    void loadStores();
    // Reads one store's folder (tests, and the tool pointed at a store).
    void loadStore(const std::string& folder);

    // Keeps the original of the document open at documentFd (the file not yet changed)
    // before writer changes it. Reads and links only through the descriptor. Gives up at the
    // deadline (what was begun is removed).
    KeepResult keep(int documentFd, const KeptWriter& writer,
                    std::chrono::steady_clock::time_point deadline);

    // Everything kept, oldest first.
    std::vector<KeptOriginal> list() const;
    // What the offender's processes were kept before (the oldest per document: the state
    // before the offender's first change), oldest first.
    std::vector<KeptOriginal> keptFor(const Offender& offender) const;
    // How many of those documents are changed now (so would be put back), told without reading
    // them: one whose inode merely gained a link since (another writer's keep) counts too.
    std::size_t changedCount(const Offender& offender) const;

    // Puts back every document the offender changed (contents, name, mode, owner, times), each
    // changed version moved aside beside it, and drops what was kept for the offender. Each
    // document gets a log line.
    std::vector<PutBackResult> restoreFor(const Offender& offender);
    // Puts back the originals of these ids (the tool's by-hand restore).
    std::vector<PutBackResult> restoreIds(const std::vector<std::string>& ids);

    // The writers are proven: what was kept for them is dropped.
    void release(const Offender& writers);
    // Drops what was kept longer than the set time; how many.
    std::size_t dropExpired();

    // Called, outside the store's lock, once originals were dropped (released, put back, expired
    // or pushed out by the limit): their documents need watching again. Set before the first keep.
    void onDropped(std::function<void()> listener) { droppedListener = std::move(listener); }

    // What the stores hold, and may hold.
    struct Use {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        std::uint64_t limit = 0;
    };
    Use use() const;

private:
    struct Store;
    Store* storeForLocked(int documentFd, std::uint64_t device, std::string& error);
    Store* loadStoreLocked(const std::string& folder, bool create, std::string& error);
    void readIndexLocked(Store& store);
    void applyIndexLocked(Store& store, const std::string& text, bool& damaged);
    void catchUpLocked(Store& store);
    void rewriteIndexLocked(Store& store);
    bool appendLocked(Store& store, const std::string& line, std::string& error);
    // Puts the store's index on the disk through this many lines appended; false (logged) when
    // it could not be.
    bool syncIndexThrough(Store& store, std::uint64_t line);
    void addLocked(KeptOriginal original);
    void forgetLocked(const std::string& id);
    void forgetStoreLocked(const Store& store); // in memory only
    void dropLocked(const std::string& id, const std::string& why);
    void makeRoomLocked(std::uint64_t needed);
    bool isUnchangedLocked(const Store& store, const KeptOriginal& original) const;
    std::vector<KeptOriginal> keptForLocked(const Offender& offender) const;
    std::vector<PutBackResult> putBackLocked(const std::vector<KeptOriginal>& originals);
    Store* storeNamed(const std::string& folder) const;

    // Holds every store's lock (so that the tool and the daemon never interleave) and brings
    // the index up to what the other wrote.
    class AllStoresHeld;
    // Declared before a method's lock, so that it tells of what was dropped once that is given back.
    class TellsDropped;
    std::function<void()> droppedListener;
    std::atomic<bool> droppedSinceTold{false};

    const std::string daemonDirectory;
    const Limits limits;
    const Clock clock;
    // A permission thread gives up at its deadline rather than wait for a restore.
    mutable std::mutex lock;
    std::vector<std::unique_ptr<Store>> stores;
    std::map<std::uint64_t, Store*> storeByDevice;
    // Oldest first: the order of keeping.
    std::map<std::uint64_t, KeptOriginal> originals;
    std::map<std::string, std::uint64_t> orderOfId;
    // Which writer's original of which document is kept: a second keep costs a lookup.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::int32_t, unsigned long long>> keptPairs;
    std::uint64_t nextOrder = 0;
    std::uint64_t bytes = 0;
    std::uint64_t nextId = 0;
    // Flushes of the index, apart from the store's lock.
    std::mutex syncLock;
    std::condition_variable indexSynced;
};
