#include "Daemon/Whitelist.h"

#include "Daemon/AppInventory.h"
#include "Daemon/BuiltInGrayList.h"
#include "Platform/FileReading.h"
#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"
#include "Shared/TrustedPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value)
{
    return list && std::find(list->begin(), list->end(), value) != list->end();
}

// What each stored dictionary holds, as its save failures name it.
std::string_view contentsOf(std::string_view listFile)
{
    // Any other name is reported as approved binaries, so a third stored dictionary would need its
    // own case here.
    return listFile == layout::installedAppsName ? "installed apps" : "approved binaries";
}

// A list that someone other than root could have written vouches for nothing.
bool isTrustedListFile(const std::string& path)
{
    return existsAt(path) && isTrustedPath(path);
}

// An interpreter runs whatever it is handed: whoever vouched for it vouched for none of that.
bool isGrayListed(const Binary& binary, const std::optional<std::vector<std::string>>& graylist)
{
    // The identifier counts only with a valid signature; an unsigned program is never graylisted,
    // whatever identifier it carries.
    return binary.signingInfo.signatureStatus == signing_status::ok && binary.signingInfo.signingIdentifier &&
           contains(graylist, *binary.signingInfo.signingIdentifier);
}

} // namespace

Whitelist::Whitelist(std::string directory, FileWrites writes) : directory_(std::move(directory)), writes_(writes) {}

std::string Whitelist::listPath(std::string_view name) const
{
    return directory_ + "/" + std::string(name);
}

void Whitelist::baseline(const std::function<std::vector<std::string>()>& installedApps)
{
    const std::string file = listPath(layout::installedAppsName);
    if (writes_ == FileWrites::keepFilesUnchanged) {
        return;
    }
    // A damaged baseline is set aside and taken anew, as at a first start.
    if (existsAt(file) && (readStoredDictionary(layout::installedAppsName) || existsAt(file))) {
        // Two cases end here: the baseline was readable, or it was damaged and could not be moved
        // aside, so it still exists and must not be overwritten. When the move worked, the second
        // existence test fails and a new baseline is taken.
        return;
    }
    const std::vector<std::string> paths = installedApps ? installedApps() : enumerateInstalledApps();
    // An empty result is not saved. The file stays missing, so the next start tries again instead
    // of finding an empty baseline.
    if (paths.empty()) {
        logMsg(LOG_ERR, "failed to enumerate installed apps");
        return;
    }
    // The graylist is loaded after the baseline is taken, so it is read here too.
    const std::string grayList = listPath(layout::grayListName);
    const auto graylist = isTrustedListFile(grayList) ? readStringArrayFile(grayList) : std::nullopt;
    StringDictionary identifiers;
    for (const auto& path : paths) {
        const BinaryPtr binary = Binary::init(path);
        // Paths that yield no binary are left out, and so are graylisted programs, whose entries
        // classify would not consult anyway.
        if (binary && !isGrayListed(*binary, graylist)) {
            identifiers[path] = binary->identifier;
        }
    }
    // Only the file is written here; baselinedBinaries_ stays as it was until loadItems reads the
    // file back.
    saveStoredDictionary(layout::installedAppsName, identifiers);
}

void Whitelist::loadItems()
{
    const std::string whiteList = listPath(layout::whiteListName);
    const std::string grayList = listPath(layout::grayListName);
    const std::string installedApps = listPath(layout::installedAppsName);
    setWhitelistedDevIDs(readShippedList(whiteList));
    setGraylistedBinaries(readGrayList(grayList));
    setBaselinedBinaries(isTrustedListFile(installedApps) ? readStoredDictionary(layout::installedAppsName) : std::nullopt);
    setUserApprovedBinaries(readApprovals());
}

std::optional<StringDictionary> Whitelist::readApprovals() const
{
    const std::string approvedBinaries = listPath(layout::approvedBinariesName);
    return isTrustedListFile(approvedBinaries) ? readStoredDictionary(layout::approvedBinariesName) : std::nullopt;
}

std::set<std::string> Whitelist::reloadApprovals()
{
    std::lock_guard guard(approvalsLock_);
    std::optional<StringDictionary> reloaded = readApprovals();
    const StringDictionary none;
    const StringDictionary& before = userApprovedBinaries_ ? *userApprovedBinaries_ : none;
    const StringDictionary& after = reloaded ? *reloaded : none;
    std::set<std::string> changed;
    for (const auto& [path, identifier] : before) {
        if (const auto entry = after.find(path); entry == after.end() || entry->second != identifier) {
            changed.insert(path);
        }
    }
    for (const auto& [path, identifier] : after) {
        if (!before.contains(path)) {
            changed.insert(path);
        }
    }
    userApprovedBinaries_ = std::move(reloaded);
    return changed;
}

bool Whitelist::isApprovedNow(const Binary& binary) const
{
    std::lock_guard guard(approvalsLock_);
    if (!userApprovedBinaries_) {
        return false;
    }
    const auto entry = userApprovedBinaries_->find(binary.path);
    return entry != userApprovedBinaries_->end() && entry->second == binary.identifier;
}

std::optional<std::vector<std::string>> Whitelist::readShippedList(const std::string& file)
{
    if (!isTrustedListFile(file)) {
        return std::nullopt;
    }
    const std::optional<std::string> text = readWholeFile(file, shippedListSizeLimit);
    if (!text) {
        logMsg(LOG_ERR, "failed to read " + file + " (" +
                            (errno == EFBIG ? "larger than " + std::to_string(shippedListSizeLimit >> 10) + " KiB"
                                            : std::string(std::strerror(errno))) +
                            "); it is read as absent");
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> list = stringArrayFrom(*text);
    if (!list) {
        logMsg(LOG_ERR, "failed to read " + file + " (not a property list of strings); it is read as absent");
    }
    return list;
}

std::optional<std::vector<std::string>> Whitelist::readGrayList(const std::string& file)
{
    if (std::optional<std::vector<std::string>> list = readShippedList(file)) {
        return list;
    }
    logMsg(LOG_ERR, "using the graylist the daemon was built with, since " + file + " gives none");
    return builtInGrayList();
}

std::optional<StringDictionary> Whitelist::readStoredDictionary(std::string_view listFile) const
{
    const std::string file = listPath(listFile);
    // Larger than any list of this machine's programs could be: read as damaged, not for minutes.
    const bool oversized = platform::fileSizeAt(file).value_or(0) > static_cast<std::int64_t>(storedListSizeLimit);
    std::optional<StringDictionary> stored = oversized ? std::nullopt : readStringDictionaryFile(file);
    if (stored || !existsAt(file) || writes_ == FileWrites::keepFilesUnchanged) {
        return stored;
    }
    // Damaged (cut short, not a property list, not a dictionary, unreadable, oversized): what
    // it still holds is kept for a person to recover, never overwritten by the next save.
    if (const auto aside = moveAsideAsDamaged(file)) {
        logMsg(LOG_ERR, "moved " + std::string(oversized ? "oversized " : "damaged ") + file + " aside to " + *aside +
                            "; it is read as absent");
    } else {
        logMsg(LOG_ERR, "failed to move damaged " + file + " aside (" + std::strerror(errno) + ")");
    }
    return std::nullopt;
}

bool Whitelist::saveStoredDictionary(std::string_view listFile, const StringDictionary& dictionary) const
{
    // A failed save leaves the change in memory; the next change of this list writes the whole
    // dictionary again, and so retries it.
    const std::string file = listPath(listFile);
    if (!writeStringDictionaryFile(file, dictionary)) {
        logMsg(LOG_ERR, "failed to save " + std::string(contentsOf(listFile)) + " to " + file + " (" +
                            std::strerror(errno) + ")");
        return false;
    }
    return true;
}

// The locks are taken one after another, never nested, so their order cannot deadlock. Flags are
// only ever set, not cleared: a record that is classified again keeps those it already has.
void Whitelist::classify(Binary& binary)
{
    const bool validlySigned = binary.signingInfo.signatureStatus == signing_status::ok;
    std::vector<StaleEntry> stale;
    bool grayListed = false;
    {
        std::lock_guard guard(listsLock_);
        // The result is kept in a local so that the later steps can use it without holding
        // listsLock_.
        grayListed = isGrayListed(binary, graylistedBinaries_);
        if (validlySigned && binary.signingInfo.signingAuthorities) {
            const auto& authorities = *binary.signingInfo.signingAuthorities;
            // One whitelisted authority anywhere among the signing authorities is enough. This
            // applies to graylisted programs as well; only the baseline is withheld from them.
            if (std::any_of(authorities.begin(), authorities.end(),
                            [&](const std::string& authority) { return contains(whitelistedDevIDs_, authority); })) {
                binary.isWhiteListed = true;
            }
        }
    }
    // A graylisted program's baseline entry gives no trust (nor is it dropped: it is not stale).
    if (!grayListed) {
        std::lock_guard guard(baselineLock_);
        if (matchesStoredIdentifier(baselinedBinaries_, layout::installedAppsName, binary, stale)) {
            binary.isBaseline = true;
        }
    }
    {
        // Approvals are looked up even for a graylisted program, so it can end up both approved
        // and graylisted.
        std::lock_guard guard(approvalsLock_);
        if (matchesStoredIdentifier(userApprovedBinaries_, layout::approvedBinariesName, binary, stale)) {
            binary.isApproved = true;
        }
    }
    if (grayListed) {
        binary.isGrayListed = true;
    }
    // When saving is on, the files have already been rewritten and the local stale list is simply
    // discarded.
    if (writes_ == FileWrites::keepFilesUnchanged && !stale.empty()) {
        std::lock_guard guard(staleLock_);
        staleEntries_.insert(staleEntries_.end(), stale.begin(), stale.end());
    }
}

bool Whitelist::matchesStoredIdentifier(std::optional<StringDictionary>& stored, std::string_view listFile,
                                        const Binary& binary, std::vector<StaleEntry>& stale) const
{
    if (!stored) {
        return false;
    }
    const auto entry = stored->find(binary.path);
    if (entry == stored->end()) {
        return false;
    }
    // If "/bin/x" is stored with "A" and the binary now has "B", the entry is noted and erased,
    // and the answer is false. A later binary with "A" finds no entry and fails too.
    if (entry->second == binary.identifier) {
        return true;
    }
    // The executable changed since it was stored: the entry is gone for good.
    stale.push_back({std::string(listFile), binary.path, entry->second});
    // The stale record has copied the identifier by now; erasing first would leave the iterator
    // invalid.
    stored->erase(entry);
    if (writes_ == FileWrites::save) {
        saveStoredDictionary(listFile, *stored);
    }
    return false;
}

void Whitelist::updateApproved(const Binary& binary)
{
    std::lock_guard guard(approvalsLock_);
    // The file as it stands, unless it lacks what an earlier failed save kept in memory.
    if (writes_ == FileWrites::save && !approvalsUnsaved_) {
        userApprovedBinaries_ = readApprovals();
    }
    if (!userApprovedBinaries_) {
        userApprovedBinaries_.emplace();
    }
    (*userApprovedBinaries_)[binary.path] = binary.identifier;
    if (writes_ == FileWrites::save) {
        approvalsUnsaved_ = !saveStoredDictionary(layout::approvedBinariesName, *userApprovedBinaries_);
    }
}

std::vector<Whitelist::StaleEntry> Whitelist::takeStaleEntries()
{
    std::lock_guard guard(staleLock_);
    // The exchange leaves an empty vector behind, so each stale entry is handed out once.
    return std::exchange(staleEntries_, {});
}

std::optional<std::vector<std::string>> Whitelist::whitelistedDevIDs() const
{
    // The list is returned as a copy made under the lock, so the caller can read it while another
    // thread replaces the original.
    std::lock_guard guard(listsLock_);
    return whitelistedDevIDs_;
}

void Whitelist::setWhitelistedDevIDs(std::optional<std::vector<std::string>> devIDs)
{
    std::lock_guard guard(listsLock_);
    whitelistedDevIDs_ = std::move(devIDs);
}

std::optional<std::vector<std::string>> Whitelist::graylistedBinaries() const
{
    std::lock_guard guard(listsLock_);
    return graylistedBinaries_;
}

void Whitelist::setGraylistedBinaries(std::optional<std::vector<std::string>> identifiers)
{
    std::lock_guard guard(listsLock_);
    graylistedBinaries_ = std::move(identifiers);
}

std::optional<StringDictionary> Whitelist::baselinedBinaries() const
{
    std::lock_guard guard(baselineLock_);
    return baselinedBinaries_;
}

void Whitelist::setBaselinedBinaries(std::optional<StringDictionary> binaries)
{
    // Only memory changes here. The next stale entry dropped in saving mode writes this dictionary
    // over the file.
    std::lock_guard guard(baselineLock_);
    baselinedBinaries_ = std::move(binaries);
}

std::optional<StringDictionary> Whitelist::userApprovedBinaries() const
{
    std::lock_guard guard(approvalsLock_);
    return userApprovedBinaries_;
}

void Whitelist::setUserApprovedBinaries(std::optional<StringDictionary> binaries)
{
    // Waits for any lookup or save of approvals in progress, since those hold the same lock
    // throughout.
    std::lock_guard guard(approvalsLock_);
    userApprovedBinaries_ = std::move(binaries);
}
