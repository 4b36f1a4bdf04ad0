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
    StringDictionary identifiers;
    for (const auto& path : paths) {
        if (const BinaryPtr binary = Binary::init(path)) {
            identifiers[path] = binary->identifier;
        }
    }
    if (!writeStringDictionaryFile(file, identifiers)) {
        logMsg(LOG_ERR, "failed to save installed apps to " + file);
    }
}

void Whitelist::loadItems()
{
    // A list that someone other than root could have written vouches for nothing.
    auto trusted = [](const std::string& path) { return existsAt(path) && isTrustedPath(path); };
    const std::string whiteList = listPath(layout::whiteListName);
    const std::string grayList = listPath(layout::grayListName);
    const std::string installedApps = listPath(layout::installedAppsName);
    const std::string approvedBinaries = listPath(layout::approvedBinariesName);
    setWhitelistedDevIDs(trusted(whiteList) ? readStringArrayFile(whiteList) : std::nullopt);
    setGraylistedBinaries(trusted(grayList) ? readStringArrayFile(grayList) : std::nullopt);
    setBaselinedBinaries(trusted(installedApps) ? readStringDictionaryFile(installedApps) : std::nullopt);
    setUserApprovedBinaries(trusted(approvedBinaries) ? readStringDictionaryFile(approvedBinaries) : std::nullopt);
}

void Whitelist::classify(Binary& binary)
{
    const bool validlySigned = binary.signingInfo.signatureStatus == signing_status::ok;
    std::vector<StaleEntry> stale;
    {
        std::lock_guard guard(listsLock_);
        if (validlySigned && binary.signingInfo.signingAuthorities) {
            const auto& authorities = *binary.signingInfo.signingAuthorities;
            if (std::any_of(authorities.begin(), authorities.end(),
                            [&](const std::string& authority) { return contains(whitelistedDevIDs_, authority); })) {
                binary.isWhiteListed = true;
            }
        }
    }
    {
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
    {
        std::lock_guard guard(listsLock_);
        if (validlySigned && binary.signingInfo.signingIdentifier &&
            contains(graylistedBinaries_, *binary.signingInfo.signingIdentifier)) {
            binary.isGrayListed = true;
        }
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
