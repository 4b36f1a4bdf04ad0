#include "Daemon/Whitelist.h"

#include "Daemon/AppInventory.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"
#include "Shared/TrustedPath.h"

#include <algorithm>
#include <utility>

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value)
{
    return list && std::find(list->begin(), list->end(), value) != list->end();
}

// A list that someone other than root could have written vouches for nothing.
bool isTrustedListFile(const std::string& path)
{
    return existsAt(path) && isTrustedPath(path);
}

// An interpreter runs whatever it is handed: whoever vouched for it vouched for none of that.
bool isGrayListed(const Binary& binary, const std::optional<std::vector<std::string>>& graylist)
{
    return binary.signingInfo.signatureStatus == signing_status::ok && binary.signingInfo.signingIdentifier &&
           contains(graylist, *binary.signingInfo.signingIdentifier);
}

} // namespace

Whitelist::Whitelist(std::string directory, FileWrites writes) : directory_(std::move(directory)), writes_(writes) {}

std::string Whitelist::defaultDirectory()
{
    return layout::rooted(layout::daemonDirectory);
}

std::string Whitelist::listPath(std::string_view name) const
{
    return directory_ + "/" + std::string(name);
}

void Whitelist::baseline(const std::function<std::vector<std::string>()>& installedApps)
{
    const std::string file = listPath(layout::installedAppsName);
    if (writes_ == FileWrites::keepFilesUnchanged || existsAt(file)) {
        return;
    }
    const std::vector<std::string> paths = installedApps ? installedApps() : enumerateInstalledApps();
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
        if (binary && !isGrayListed(*binary, graylist)) {
            identifiers[path] = binary->identifier;
        }
    }
    if (!writeStringDictionaryFile(file, identifiers)) {
        logMsg(LOG_ERR, "failed to save installed apps to " + file);
    }
}

void Whitelist::loadItems()
{
    const std::string whiteList = listPath(layout::whiteListName);
    const std::string grayList = listPath(layout::grayListName);
    const std::string installedApps = listPath(layout::installedAppsName);
    const std::string approvedBinaries = listPath(layout::approvedBinariesName);
    setWhitelistedDevIDs(isTrustedListFile(whiteList) ? readStringArrayFile(whiteList) : std::nullopt);
    setGraylistedBinaries(isTrustedListFile(grayList) ? readStringArrayFile(grayList) : std::nullopt);
    setBaselinedBinaries(isTrustedListFile(installedApps) ? readStringDictionaryFile(installedApps) : std::nullopt);
    setUserApprovedBinaries(isTrustedListFile(approvedBinaries) ? readStringDictionaryFile(approvedBinaries) : std::nullopt);
}

void Whitelist::classify(Binary& binary)
{
    const bool validlySigned = binary.signingInfo.signatureStatus == signing_status::ok;
    std::vector<StaleEntry> stale;
    bool grayListed = false;
    {
        std::lock_guard guard(listsLock_);
        grayListed = isGrayListed(binary, graylistedBinaries_);
        if (validlySigned && binary.signingInfo.signingAuthorities) {
            const auto& authorities = *binary.signingInfo.signingAuthorities;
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
        std::lock_guard guard(approvalsLock_);
        if (matchesStoredIdentifier(userApprovedBinaries_, layout::approvedBinariesName, binary, stale)) {
            binary.isApproved = true;
        }
    }
    if (grayListed) {
        binary.isGrayListed = true;
    }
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
    if (entry->second == binary.identifier) {
        return true;
    }
    // The executable changed since it was stored: the entry is gone for good.
    stale.push_back({std::string(listFile), binary.path, entry->second});
    stored->erase(entry);
    if (writes_ == FileWrites::save) {
        writeStringDictionaryFile(listPath(listFile), *stored); // a failed rewrite leaves the memory change
    }
    return false;
}

void Whitelist::updateApproved(const Binary& binary)
{
    std::lock_guard guard(approvalsLock_);
    if (!userApprovedBinaries_) {
        userApprovedBinaries_.emplace();
    }
    (*userApprovedBinaries_)[binary.path] = binary.identifier;
    if (writes_ == FileWrites::save) {
        writeStringDictionaryFile(listPath(layout::approvedBinariesName), *userApprovedBinaries_);
    }
}

std::vector<Whitelist::StaleEntry> Whitelist::takeStaleEntries()
{
    std::lock_guard guard(staleLock_);
    return std::exchange(staleEntries_, {});
}

std::optional<std::vector<std::string>> Whitelist::whitelistedDevIDs() const
{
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
    std::lock_guard guard(approvalsLock_);
    userApprovedBinaries_ = std::move(binaries);
}
