#pragma once
// The four trust lists: whitelisted developer IDs, graylisted signing identifiers, the
// baseline of what was installed at first start, and the user's approvals; and the
// classification of each new executable against them.
#include "Daemon/Binary.h"
#include "Shared/InstalledLayout.h"
#include "Shared/PropertyList.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Whitelist : public BinaryClassifier {
public:
    // An entry that classification found stale (the executable's identifier changed) and,
    // with the files kept unchanged, reports instead of removing from the file.
    struct StaleEntry {
        std::string listFile;   // "installedApps.plist" or "approvedBinaries.plist"
        std::string path;
        std::string storedIdentifier;
    };

    enum class FileWrites {
        save,                // the daemon: every change is written when it is made
        keepFilesUnchanged,  // a diagnostic tool: changes stay in memory and stale entries are reported
    };

    // All four lists absent. The list files live in the given directory (the daemon
    // directory, under the root prefix where one is staged).
    explicit Whitelist(std::string directory, FileWrites writes = FileWrites::save);

    // Builds "installedApps.plist" from the installed applications (by default the inventory)
    // if it does not exist yet, or exists but is damaged (then first moved aside). Does
    // nothing when files are kept unchanged.
    void baseline(const std::function<std::vector<std::string>()>& installedApps = {});
    // Loads the four list files. A file that a user other than root could have written
    // (itself or any directory above it) is ignored, with the reason logged. A damaged or
    // oversized baseline or approvals file is moved aside (logged) and read as absent; a
    // damaged whitelist is logged and read as absent; a graylist that is missing, untrusted
    // or damaged is logged and the one built into the daemon is used instead.
    void loadItems();
    // Sets the record's isWhiteListed, isBaseline, isApproved and isGrayListed where the lists
    // say so, dropping (and rewriting) baseline or approval entries whose identifier changed.
    void classify(Binary& binary) override;
    // Stores the user's approval of the record in "approvedBinaries.plist", added to what the
    // file holds then, so that an edit made meanwhile (a revoke) is never undone by the save.
    void updateApproved(const Binary& binary);
    // Reads "approvedBinaries.plist" again after it changed (an edit, a revoke), as loadItems
    // reads it; from then on classification follows it. Returns the paths whose approval
    // came, went or changed.
    std::set<std::string> reloadApprovals();
    // Whether the approvals hold the record's path with its identifier.
    bool isApprovedNow(const Binary& binary) const;

    std::optional<std::vector<std::string>> whitelistedDevIDs() const;
    void setWhitelistedDevIDs(std::optional<std::vector<std::string>> devIDs);
    std::optional<std::vector<std::string>> graylistedBinaries() const;
    void setGraylistedBinaries(std::optional<std::vector<std::string>> identifiers);
    std::optional<StringDictionary> baselinedBinaries() const;
    void setBaselinedBinaries(std::optional<StringDictionary> binaries);
    std::optional<StringDictionary> userApprovedBinaries() const;
    void setUserApprovedBinaries(std::optional<StringDictionary> binaries);

    // What classification met and did not write back (FileWrites::keepFilesUnchanged only).
    std::vector<StaleEntry> takeStaleEntries();

    const std::string& directory() const { return directory_; }
    // The file of the roots an application's receipt must chain to, kept beside the lists.
    std::string receiptRoots() const override { return listPath(layout::receiptRootsName); }

    // The whitelist and graylist are short lists of names; the baseline and the approvals hold
    // one entry per program of the machine, each a path and a digest.
    static constexpr std::size_t shippedListSizeLimit = 1u << 20;
    static constexpr std::size_t storedListSizeLimit = 16u << 20;

private:
    std::string listPath(std::string_view name) const;
    // The whitelist or graylist file's names; none when it is missing, or (logged) when it is
    // not trusted, not a regular file, too large or not a property list of strings.
    static std::optional<std::vector<std::string>> readShippedList(const std::string& file);
    // The same for the graylist, which falls back to the one built into the daemon (logged).
    static std::optional<std::vector<std::string>> readGrayList(const std::string& file);
    // One of the two dictionaries the daemon writes, read from its file: none when the file is
    // missing, or when it is damaged, which is then moved aside to NAME.corrupt-<UTC time>
    // (logged) so that no later save overwrites it.
    std::optional<StringDictionary> readStoredDictionary(std::string_view listFile) const;
    // The approvals file, or none when it is missing, damaged or writable by others.
    std::optional<StringDictionary> readApprovals() const;
    // Writes the dictionary to its file; a failure is logged with its cause and answered false.
    bool saveStoredDictionary(std::string_view listFile, const StringDictionary& dictionary) const;
    // Whether the stored dictionary holds the record's path with its identifier. An entry with
    // another identifier is dropped, noted in stale and, unless files are kept unchanged,
    // the dictionary is saved. Called with the dictionary's lock held, so saves follow
    // changes in order.
    bool matchesStoredIdentifier(std::optional<StringDictionary>& stored, std::string_view listFile,
                                 const Binary& binary, std::vector<StaleEntry>& stale) const;

    const std::string directory_;
    const FileWrites writes_;

    // The developer IDs and the graylist are only read once loaded; the lock covers their
    // replacement through the setters.
    mutable std::recursive_mutex listsLock_;
    std::optional<std::vector<std::string>> whitelistedDevIDs_;
    std::optional<std::vector<std::string>> graylistedBinaries_;
    // The baseline shrinks while records are classified on several threads at once.
    mutable std::recursive_mutex baselineLock_;
    std::optional<StringDictionary> baselinedBinaries_;
    // The approvals' lock: held to look up, insert, remove and save approvals.
    mutable std::recursive_mutex approvalsLock_;
    std::optional<StringDictionary> userApprovedBinaries_;
    bool approvalsUnsaved_ = false; // the last save of an approval failed: memory holds more

    std::recursive_mutex staleLock_;
    std::vector<StaleEntry> staleEntries_;
};
