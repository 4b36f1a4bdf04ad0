#pragma once
// Tells which writes replace one of the console user's documents and which only create files.
// Documents lie below the user's home and their removable-media folders, outside hidden
// folders (caches, settings, repositories' insides). A file is rewritten in place when it was
// born well before its writer started; a new file whose name holds that of a readable file beside it
// ("letter.txt.enc" beside "letter.txt") makes that file an original, replaced once it is
// removed, truncated, or renamed over.
//
// Locks: stateLock only, held for one look-up or change of the originals; the file system is
// read outside it.
#include "Daemon/OutcomeDetector.h"
#include "Platform/EventFile.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DocumentChanges {
public:
    using Clock = std::chrono::steady_clock;
    // How long an original waits for its removal after its unreadable sibling appeared.
    static constexpr std::chrono::minutes originalKept{10};

    // The folders below which the user's documents lie, for a user with this name and home
    // (both as the daemon sees them, under its root prefix).
    static std::vector<std::string> documentFolders(const std::string& rootPrefix, const std::string& userName,
                                                    const std::string& home);
    // Whether the path names a document below one of the folders, outside hidden folders.
    static bool isDocumentPath(const std::string& path, const std::vector<std::string>& folders);

    // Whether a file born at birth (ns since the epoch) was there before a writer started at
    // writerStarted: rewriting it replaces what it held. A file born shortly before is one the
    // writer's parent made for it (tar's gzip writing the archive tar created), not a document
    // it found. Unknown times tell nothing.
    static bool existedBeforeWriter(std::optional<std::int64_t> birth, std::optional<std::int64_t> writerStarted);
    static constexpr std::chrono::seconds inheritedMargin{5};

    // The names a new file's name may have been made from: "a.txt.enc" -> "a.txt", "a";
    // ".a.txt.x1Yz" -> "a.txt", "a"; "a.txt~" -> "a.txt". Never the name itself.
    static std::vector<std::string> originalNamesOf(const std::string& name);

    // One existing file that a new unreadable sibling threatens.
    struct Original {
        std::string path;
        platform::FileOnDevice file;
        std::int64_t size = 0;
        std::string siblingPath;                     // the new unreadable file
        std::optional<platform::FileOnDevice> sibling;
        Author author;                               // of the sibling's writer, named when it appeared
        Clock::time_point notedAt;
    };
    void noteOriginal(Original original);
    // The original at path, taken out, when the path no longer holds its file (removed, or
    // another file renamed over it). A path still holding it gives none.
    std::optional<Original> takeIfGone(const std::string& path, const std::optional<platform::FileOnDevice>& holdsNow,
                                       Clock::time_point now = Clock::now());
    // The original that this file is, taken out, when it now holds less than half of what it
    // held (truncated).
    std::optional<Original> takeIfTruncated(const platform::FileOnDevice& file, std::int64_t sizeNow,
                                            Clock::time_point now = Clock::now());

    // A document's name removed from its folder: an original's sibling read after the
    // removal still finds it here for a while.
    void noteRemoval(const std::string& path, Clock::time_point now = Clock::now());
    bool wasRemovedSince(const std::string& path, Clock::time_point since) const;
    static constexpr std::chrono::seconds removalsKept{10};
    static constexpr std::size_t removalsKeptAtMost = 4096;

private:
    void dropExpired(Clock::time_point now); // holding stateLock

    mutable std::mutex stateLock;
    std::vector<Original> originals;
    struct Removal {
        std::string path;
        Clock::time_point at;
    };
    std::deque<Removal> removals; // oldest first
};
