#include "Daemon/KeptOriginals.h"

#include "Shared/AtomicFile.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* indexName = "index.jsonl";
// The index is written whole again once it holds this many more lines than originals.
constexpr std::size_t indexSlack = 256;
// A copy no index line names is removed once it is this old.
constexpr std::chrono::minutes orphanAge{10};

std::string copyNameOf(const std::string& id)
{
    return id + ".copy";
}

std::string linkNameOf(const std::string& id)
{
    return id + ".link";
}

std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

bool isProcessOf(const platform::ProcessIdentity& process, const std::vector<platform::ProcessIdentity>& members)
{
    return std::any_of(members.begin(), members.end(), [&](const platform::ProcessIdentity& member) {
        return member.pid == process.pid &&
               (!member.startTime || !process.startTime || member.startTime == process.startTime);
    });
}

bool isWriterOf(const KeptOriginal& original, const Offender& offender)
{
    const KeptWriter& writer = original.writer;
    return isProcessOf(writer.process, offender.processes) ||
           (writer.untrustedAncestor && isProcessOf(*writer.untrustedAncestor, offender.processes)) ||
           (offender.executable && writer.executable == offender.executable);
}

json identityToJson(const platform::ProcessIdentity& identity)
{
    return {{"pid", identity.pid}, {"startTime", identity.startTime.value_or(0)}};
}

auto pairOf(const KeptOriginal& original)
{
    return std::tuple{original.document.device, original.document.inode, original.writer.process.pid,
                      original.writer.process.startTime.value_or(0)};
}

json toJson(const KeptOriginal& original)
{
    return {{"id", original.id},
            {"device", original.document.device},
            {"inode", original.document.inode},
            {"path", visibleText(original.path)},
            {"folder", original.folderHandle},
            {"name", visibleText(original.name)},
            {"size", original.facts.size},
            {"mode", original.facts.mode},
            {"uid", original.facts.uid},
            {"gid", original.facts.gid},
            {"accessedNs", original.facts.accessedNs},
            {"modifiedNs", original.facts.modifiedNs},
            {"changedNs", original.facts.changedNs},
            {"writer", identityToJson(original.writer.process)},
            {"ancestor", original.writer.untrustedAncestor ? identityToJson(*original.writer.untrustedAncestor) : json()},
            {"executable", original.writer.executable
                               ? json{original.writer.executable->device, original.writer.executable->inode}
                               : json()},
            {"keptAt", original.keptAt},
            {"method", platform::methodName(original.method)},
            {"copyDevice", original.copyFile.device},
            {"copyInode", original.copyFile.inode}};
}

template <typename Number>
Number numberAt(const json& object, const char* key)
{
    const json& value = object.at(key);
    const bool fits = std::is_signed_v<Number> ? value.is_number_integer() : value.is_number_unsigned();
    if (!fits) {
        throw std::runtime_error(std::string("\"") + key + "\" is not a whole number in range");
    }
    return value.get<Number>();
}

platform::ProcessIdentity identityFromJson(const json& value)
{
    const auto startTime = numberAt<unsigned long long>(value, "startTime");
    return {numberAt<std::int32_t>(value, "pid"), startTime ? std::optional(startTime) : std::nullopt};
}

std::string nameAt(const json& object, const char* key)
{
    const auto name = fromVisibleText(object.at(key).get<std::string>());
    if (!name) {
        throw std::runtime_error(std::string("\"") + key + "\" is not a name");
    }
    return *name;
}

KeptOriginal fromJson(const json& value, const std::string& store)
{
    KeptOriginal original;
    original.id = value.at("id").get<std::string>();
    if (original.id.empty() || original.id.find_first_not_of("0123456789-") != std::string::npos) {
        throw std::runtime_error("\"id\" is not an id of the store");
    }
    original.document = {numberAt<std::uint64_t>(value, "device"), numberAt<std::uint64_t>(value, "inode")};
    original.path = nameAt(value, "path");
    original.folderHandle = value.at("folder").get<std::string>();
    original.name = nameAt(value, "name");
    if (original.name.empty() || original.name.find('/') != std::string::npos || original.name == "." ||
        original.name == "..") {
        throw std::runtime_error("\"name\" is not a name in a folder");
    }
    original.facts = {numberAt<std::uint64_t>(value, "size"),       numberAt<std::uint32_t>(value, "mode") & 07777,
                      numberAt<std::uint32_t>(value, "uid"),        numberAt<std::uint32_t>(value, "gid"),
                      numberAt<std::int64_t>(value, "accessedNs"),  numberAt<std::int64_t>(value, "modifiedNs"),
                      numberAt<std::int64_t>(value, "changedNs")};
    original.writer.process = identityFromJson(value.at("writer"));
    if (!value.at("ancestor").is_null()) {
        original.writer.untrustedAncestor = identityFromJson(value.at("ancestor"));
    }
    if (const json& executable = value.at("executable"); !executable.is_null()) {
        if (!executable.is_array() || executable.size() != 2 || !executable[0].is_number_unsigned() ||
            !executable[1].is_number_unsigned()) {
            throw std::runtime_error("\"executable\" is not a device and an inode");
        }
        original.writer.executable = platform::FileOnDevice{executable[0].get<std::uint64_t>(), executable[1].get<std::uint64_t>()};
    }
    original.keptAt = numberAt<std::int64_t>(value, "keptAt");
    const auto method = platform::methodNamed(value.at("method").get<std::string>());
    if (!method) {
        throw std::runtime_error("\"method\" is none of reflink, copy and link");
    }
    original.method = *method;
    original.copyFile = {numberAt<std::uint64_t>(value, "copyDevice"), numberAt<std::uint64_t>(value, "copyInode")};
    original.store = store;
    return original;
}

// The lock, taken by the deadline or not at all.
std::unique_lock<std::mutex> lockBy(std::mutex& mutex, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(mutex, std::try_to_lock);
    while (!guard.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        guard.try_lock();
    }
    return guard;
}

} // namespace

struct KeptOriginals::Store {
    std::string folder;
    platform::HeldDescriptor held;
    std::uint64_t device = 0;
    // The index as far as it was read or written by this process, and the file it was.
    std::uint64_t indexRead = 0;
    std::optional<platform::FileOnDevice> indexFile;
    std::size_t indexLines = 0;
    // Lines this process appended, and how many of them are on the disk (syncLock's).
    std::atomic<std::uint64_t> appended{0};
    std::uint64_t synced = 0;
    bool syncing = false;
};

class KeptOriginals::AllStoresHeld {
public:
    explicit AllStoresHeld(KeptOriginals& owner,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
    {
        for (const auto& store : owner.stores) {
            held.push_back(std::make_unique<platform::StoreLock>(store->held.fd(), deadline));
            if (!held.back()->held()) {
                complete = false;
                return;
            }
            owner.catchUpLocked(*store);
        }
    }
    bool complete = true;

private:
    std::vector<std::unique_ptr<platform::StoreLock>> held;
};

class KeptOriginals::TellsDropped {
public:
    explicit TellsDropped(KeptOriginals& store) : owner(store) {}
    ~TellsDropped()
    {
        if (owner.droppedListener && owner.droppedSinceTold.exchange(false)) {
            owner.droppedListener();
        }
    }
    TellsDropped(const TellsDropped&) = delete;
    TellsDropped& operator=(const TellsDropped&) = delete;

private:
    KeptOriginals& owner;
};

std::int64_t KeptOriginals::systemClock()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

KeptOriginals::KeptOriginals(std::string daemonDirectory_, Limits limits_, Clock clock_)
    : daemonDirectory(std::move(daemonDirectory_)), limits(limits_), clock(std::move(clock_))
{
}

KeptOriginals::~KeptOriginals() = default;

void KeptOriginals::loadStores()
{
    std::lock_guard guard(lock);
    std::vector<std::string> folders = {daemonDirectory + "/" + daemonStoreName};
    for (const std::string& point : platform::keepingMountPoints()) {
        folders.push_back((point == "/" ? "" : point) + "/" + hiddenStoreName);
    }
    for (const std::string& folder : folders) {
        std::string error;
        if (!loadStoreLocked(folder, false, error) && !error.empty()) {
            logMsg(LOG_ERR, "failed to read the kept originals in " + visibleText(folder) + " (" + error + ")");
        }
    }
}

void KeptOriginals::loadStore(const std::string& folder)
{
    std::lock_guard guard(lock);
    std::string error;
    if (!loadStoreLocked(folder, false, error)) {
        logMsg(LOG_ERR, "failed to read the kept originals in " + visibleText(folder) + " (" +
                            (error.empty() ? "no such store" : error) + ")");
    }
}

KeptOriginals::Store* KeptOriginals::storeNamed(const std::string& folder) const
{
    for (const auto& store : stores) {
        if (store->folder == folder) {
            return store.get();
        }
    }
    return nullptr;
}

KeptOriginals::Store* KeptOriginals::loadStoreLocked(const std::string& folder, bool create, std::string& error)
{
    if (Store* known = storeNamed(folder)) {
        return known;
    }
    platform::HeldDescriptor held = platform::openStoreFolder(folder, create, error);
    if (!held) {
        if (!create && (error == std::strerror(ENOENT) || error == std::strerror(ENOTDIR))) {
            error.clear(); // none was ever made there, or a single file is mounted there
        }
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    store->folder = folder;
    store->device = platform::deviceOf(held.fd());
    store->held = std::move(held);
    if (storeByDevice.contains(store->device)) {
        error = "a second store on the filesystem of " + visibleText(storeByDevice[store->device]->folder);
        return nullptr;
    }
    Store* loaded = store.get();
    stores.push_back(std::move(store));
    storeByDevice[loaded->device] = loaded;
    const platform::StoreLock storeHeld(loaded->held.fd());
    readIndexLocked(*loaded);
    return loaded;
}

void KeptOriginals::applyIndexLocked(Store& store, const std::string& text, bool& damaged)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) {
            break; // a line cut short as it was written: what it began was never kept
        }
        const std::string line = text.substr(at, end - at);
        try {
            const json entry = json::parse(line);
            if (entry.contains("kept")) {
                KeptOriginal original = fromJson(entry.at("kept"), store.folder);
                if (!orderOfId.contains(original.id)) {
                    addLocked(std::move(original));
                }
            } else {
                forgetLocked(entry.at("dropped").get<std::string>());
            }
        } catch (const std::exception& failure) { // the parser's and the checks'
            logMsg(LOG_ERR, "the index of kept originals " + visibleText(store.folder) + "/" + indexName +
                                " is damaged (" + failure.what() + ")");
            damaged = true;
            return;
        }
        ++store.indexLines;
        at = end + 1;
    }
    store.indexRead += at;
}

void KeptOriginals::readIndexLocked(Store& store)
{
    const auto text = platform::readStoreFile(store.held.fd(), indexName);
    const int readError = errno;
    store.indexRead = 0;
    store.indexLines = 0;
    store.indexFile = platform::storeFileIdentity(store.held.fd(), indexName);
    if (!text) {
        if (readError != ENOENT) {
            logMsg(LOG_ERR, "failed to read the index of kept originals in " + visibleText(store.folder) + " (" +
                                std::strerror(readError) + ")");
        }
        return;
    }
    bool damaged = false;
    applyIndexLocked(store, *text, damaged);
    if (damaged) {
        // What it held is left for a person, and so are the copies: nothing is overwritten.
        forgetStoreLocked(store);
        const std::string path = store.folder + "/" + indexName;
        if (const auto aside = moveAsideAsDamaged(path)) {
            logMsg(LOG_ERR, "moved the damaged index of kept originals aside to " + visibleText(*aside) +
                                "; the copies it listed stay in " + visibleText(store.folder));
        } else {
            logMsg(LOG_ERR, "failed to move the damaged index of kept originals " + visibleText(path) + " aside (" +
                                std::strerror(errno) + "); nothing more is kept there");
        }
        store.indexRead = 0;
        store.indexLines = 0;
        store.indexFile.reset();
        return;
    }
    // Copies a keep made before a crash kept it from the index are of no use to anyone; those
    // of a keep still under way (its line not written yet) are young.
    for (const std::string& name : platform::storeNames(store.held.fd())) {
        const auto dot = name.rfind('.');
        const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
        if ((suffix == ".copy" || suffix == ".link") && !orderOfId.contains(name.substr(0, dot))) {
            platform::removeStaleFromStore(store.held.fd(), name, orphanAge);
        }
    }
    if (store.indexRead != text->size() || store.indexLines > orderOfId.size() + indexSlack) {
        rewriteIndexLocked(store);
    }
}

void KeptOriginals::catchUpLocked(Store& store)
{
    const auto file = platform::storeFileIdentity(store.held.fd(), indexName);
    if (file != store.indexFile) {
        // Written whole by the other (the daemon or the tool): read afresh.
        forgetStoreLocked(store);
        readIndexLocked(store);
        return;
    }
    if (!file) {
        return;
    }
    if (const auto text = platform::readStoreFile(store.held.fd(), indexName, store.indexRead); text && !text->empty()) {
        bool damaged = false;
        applyIndexLocked(store, *text, damaged);
        if (damaged) {
            forgetStoreLocked(store);
            readIndexLocked(store); // which sets it aside
        }
    }
}

void KeptOriginals::rewriteIndexLocked(Store& store)
{
    std::string text;
    std::size_t lines = 0;
    for (const auto& [order, original] : originals) {
        if (original.store == store.folder) {
            text += json{{"kept", toJson(original)}}.dump() + "\n";
            ++lines;
        }
    }
    std::string error;
    if (!platform::replaceStoreFile(store.held.fd(), indexName, text, error)) {
        logMsg(LOG_ERR, "failed to write the index of kept originals in " + visibleText(store.folder) + " (" + error + ")");
        return;
    }
    store.indexFile = platform::storeFileIdentity(store.held.fd(), indexName);
    store.indexRead = text.size();
    store.indexLines = lines;
}

bool KeptOriginals::appendLocked(Store& store, const std::string& line, std::string& error)
{
    if (!platform::appendToStoreFile(store.held.fd(), indexName, line, error)) {
        return false;
    }
    // Caught up under the store's lock: the index ends with this line.
    if (!store.indexFile) {
        store.indexFile = platform::storeFileIdentity(store.held.fd(), indexName);
    }
    store.indexRead += line.size();
    ++store.indexLines;
    ++store.appended;
    return true;
}

bool KeptOriginals::syncIndexThrough(Store& store, std::uint64_t line)
{
    std::unique_lock guard(syncLock);
    // One flush serves every keep whose line was written before it began.
    indexSynced.wait(guard, [&] { return store.synced >= line || !store.syncing; });
    if (store.synced >= line) {
        return true;
    }
    store.syncing = true;
    const std::uint64_t through = store.appended.load();
    guard.unlock();
    std::string error;
    const bool done = platform::syncStore(store.held.fd(), indexName, error);
    guard.lock();
    store.syncing = false;
    if (done) {
        store.synced = std::max(store.synced, through);
    }
    indexSynced.notify_all();
    if (!done) {
        logMsg(LOG_ERR, "failed to write the index of kept originals in " + visibleText(store.folder) +
                            " to the disk (" + error + "); a power loss now would lose what it lists");
    }
    return done;
}

void KeptOriginals::forgetStoreLocked(const Store& store)
{
    std::vector<std::string> ids;
    for (const auto& [order, original] : originals) {
        if (original.store == store.folder) {
            ids.push_back(original.id);
        }
    }
    for (const std::string& id : ids) {
        forgetLocked(id);
    }
}

void KeptOriginals::addLocked(KeptOriginal original)
{
    const std::uint64_t order = nextOrder++;
    orderOfId[original.id] = order;
    keptPairs.insert(pairOf(original));
    bytes += original.facts.size;
    originals.emplace(order, std::move(original));
}

void KeptOriginals::forgetLocked(const std::string& id)
{
    const auto found = orderOfId.find(id);
    if (found == orderOfId.end()) {
        return;
    }
    const auto entry = originals.find(found->second);
    keptPairs.erase(pairOf(entry->second));
    bytes -= entry->second.facts.size;
    originals.erase(entry);
    orderOfId.erase(found);
}

void KeptOriginals::dropLocked(const std::string& id, const std::string& why)
{
    const auto found = orderOfId.find(id);
    if (found == orderOfId.end()) {
        return;
    }
    const KeptOriginal original = originals.at(found->second);
    Store* store = storeNamed(original.store);
    if (store) {
        platform::removeFromStore(store->held.fd(), copyNameOf(id));
        platform::removeFromStore(store->held.fd(), linkNameOf(id));
        std::string error;
        if (!appendLocked(*store, json{{"dropped", id}}.dump() + "\n", error)) {
            logMsg(LOG_ERR, "failed to write the index of kept originals in " + visibleText(store->folder) + " (" +
                                error + ")");
        }
    }
    forgetLocked(id);
    droppedSinceTold = true;
    if (!why.empty()) {
        logMsg(LOG_NOTICE, "dropped the kept original of " + visibleText(original.path) + " (kept for pid " +
                               std::to_string(original.writer.process.pid) + "): " + why);
    }
}

void KeptOriginals::makeRoomLocked(std::uint64_t needed)
{
    while (!originals.empty() && bytes + needed > limits.maxBytes) {
        dropLocked(originals.begin()->second.id, "the oldest, to stay within the limit of " + mebibytes(limits.maxBytes));
    }
}

KeptOriginals::Store* KeptOriginals::storeForLocked(int documentFd, std::uint64_t device, std::string& error)
{
    if (const auto found = storeByDevice.find(device); found != storeByDevice.end()) {
        return found->second;
    }
    // The daemon's own folder where it lies on the document's filesystem, else the top of the
    // filesystem the document is reached through.
    std::string folder;
    if (platform::deviceAt(daemonDirectory) == device) {
        folder = daemonDirectory + "/" + daemonStoreName;
    } else if (const auto point = platform::mountPointOf(documentFd)) {
        folder = (*point == "/" ? "" : *point) + "/" + hiddenStoreName;
    } else {
        error = "the document's filesystem cannot be told";
        return nullptr;
    }
    Store* store = loadStoreLocked(folder, true, error);
    if (store && store->device != device) {
        error = visibleText(folder) + " is on another filesystem than the document";
        return nullptr;
    }
    if (!store) {
        error = visibleText(folder) + ": " + error;
    }
    return store;
}

KeepResult KeptOriginals::keep(int documentFd, const KeptWriter& writer,
                               std::chrono::steady_clock::time_point deadline)
{
    const TellsDropped tells(*this); // the limit may push older originals out
    const auto file = platform::regularFileFacts(documentFd);
    if (!file) {
        return {KeepStatus::failed, "not a regular file"};
    }
    const auto& [document, before] = *file;
    const KeepResult busy{KeepStatus::timedOut, "the store of kept originals was busy until the deadline"};
    {
        const auto guard = lockBy(lock, deadline);
        if (!guard.owns_lock()) {
            return busy;
        }
        if (keptPairs.contains(
                std::tuple{document.device, document.inode, writer.process.pid, writer.process.startTime.value_or(0)})) {
            return {KeepStatus::alreadyKept, ""};
        }
    }
    const platform::FilesystemKind kind = platform::filesystemKind(documentFd);
    if (!kind.keepsOriginals) {
        return {KeepStatus::refused, "originals cannot be kept on " + kind.name + " (only on ext4, xfs and btrfs)"};
    }
    if (before.size > limits.maxBytes) {
        return {KeepStatus::tooLarge, "larger than the limit of kept originals, " + mebibytes(limits.maxBytes)};
    }
    std::string error;
    const auto place = platform::documentPlace(documentFd, error);
    if (!place) {
        return {KeepStatus::failed, error};
    }
    KeptOriginal original;
    int storeFd = -1;
    {
        const auto guard = lockBy(lock, deadline);
        if (!guard.owns_lock()) {
            return busy;
        }
        Store* store = storeForLocked(documentFd, document.device, error);
        if (!store) {
            return {KeepStatus::refused, "no store for kept originals (" + error + ")"};
        }
        storeFd = store->held.fd(); // stores live as long as this object
        original.store = store->folder;
        original.keptAt = clock();
        // Unique across restarts and across store objects of one process.
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
        original.id = std::to_string(nanoseconds) + "-" + std::to_string(platform::ownProcessId()) + "-" +
                      std::to_string(++nextId);
    }
    bool timedOut = false;
    const auto method = platform::keepOriginal(documentFd, storeFd, copyNameOf(original.id), linkNameOf(original.id),
                                               deadline, timedOut, error);
    if (!method) {
        return {KeepStatus::failed, error};
    }
    // What is put back: the copy, or where none could be made in time the inode itself.
    const bool linkOnly = *method == platform::CopyMethod::linkOnly;
    const auto after = platform::regularFileFacts(documentFd);
    const auto copyFile = platform::storeFileIdentity(storeFd, linkOnly ? linkNameOf(original.id) : copyNameOf(original.id));
    const auto discard = [&] {
        platform::removeFromStore(storeFd, copyNameOf(original.id));
        platform::removeFromStore(storeFd, linkNameOf(original.id));
    };
    if (!after || !copyFile) {
        discard();
        return {KeepStatus::failed, "the copy vanished from the store"};
    }
    original.document = document;
    original.path = place->path;
    original.folderHandle = place->folderHandle;
    original.name = place->name;
    // The times it had before the copy read it; the change time after the link made it move.
    original.facts = before;
    original.facts.changedNs = after->second.changedNs;
    original.writer = writer;
    original.method = *method;
    original.copyFile = *copyFile;

    Store* store = nullptr;
    std::uint64_t line = 0;
    {
        const auto guard = lockBy(lock, deadline);
        const auto held = guard.owns_lock() ? std::make_optional<AllStoresHeld>(*this, deadline) : std::nullopt;
        if (!held || !held->complete) {
            discard();
            return busy;
        }
        if (keptPairs.contains(pairOf(original))) {
            discard(); // another permission thread kept it meanwhile
            return {KeepStatus::alreadyKept, ""};
        }
        makeRoomLocked(original.facts.size);
        store = storeNamed(original.store);
        if (!appendLocked(*store, json{{"kept", toJson(original)}}.dump() + "\n", error)) {
            discard();
            return {KeepStatus::failed, "cannot write the index (" + error + ")"};
        }
        line = store->appended.load();
        addLocked(std::move(original));
    }
    // On the disk before the change it was kept for is let through: a power loss after that
    // change must not lose the index of what was kept. Outside the store's lock, so that keeps
    // under way meanwhile share the flush.
    syncIndexThrough(*store, line);
    if (linkOnly) {
        return {KeepStatus::timedOut, "the copy was not done in time; only the document's inode is kept (a rename over "
                                      "it or an unlink is undone, a change in place is not)"};
    }
    return {KeepStatus::kept, ""};
}

std::vector<KeptOriginal> KeptOriginals::list() const
{
    std::lock_guard guard(lock);
    std::vector<KeptOriginal> all;
    for (const auto& [order, original] : originals) {
        all.push_back(original);
    }
    return all;
}

std::vector<KeptOriginal> KeptOriginals::keptForLocked(const Offender& offender) const
{
    std::vector<KeptOriginal> chosen;
    std::set<std::pair<std::uint64_t, std::uint64_t>> documents;
    for (const auto& [order, original] : originals) {
        if (isWriterOf(original, offender) &&
            documents.insert({original.document.device, original.document.inode}).second) {
            chosen.push_back(original);
        }
    }
    return chosen;
}

std::vector<KeptOriginal> KeptOriginals::keptFor(const Offender& offender) const
{
    std::lock_guard guard(lock);
    return keptForLocked(offender);
}

bool KeptOriginals::isUnchangedLocked(const Store& store, const KeptOriginal& original) const
{
    const platform::DocumentNow now = platform::documentNow(store.held.fd(), linkNameOf(original.id), original.document,
                                                            original.facts, original.folderHandle, original.name);
    // A change time that moved may be another keep's link: then the bytes tell.
    return now.nameHoldsIt &&
           (now.linkUnchanged || (original.method != platform::CopyMethod::linkOnly &&
                                  platform::sameContents(store.held.fd(), copyNameOf(original.id), linkNameOf(original.id))));
}

std::size_t KeptOriginals::changedCount(const Offender& offender) const
{
    std::lock_guard guard(lock);
    std::size_t changed = 0;
    for (const KeptOriginal& original : keptForLocked(offender)) {
        // Asked again every few seconds while an alert waits: nothing is read, so a document
        // whose inode only gained a link since counts as changed here.
        const Store* store = storeNamed(original.store);
        const platform::DocumentNow now =
            store ? platform::documentNow(store->held.fd(), linkNameOf(original.id), original.document, original.facts,
                                          original.folderHandle, original.name)
                  : platform::DocumentNow{};
        changed += store && !(now.nameHoldsIt && now.linkUnchanged);
    }
    return changed;
}

std::vector<PutBackResult> KeptOriginals::putBackLocked(const std::vector<KeptOriginal>& chosen)
{
    std::vector<PutBackResult> results;
    for (const KeptOriginal& original : chosen) {
        PutBackResult result{original};
        bool nothingLeft = false; // what was kept cannot give the original back
        Store* store = storeNamed(original.store);
        if (!store) {
            result.reason = "its store is not open";
        } else if (isUnchangedLocked(*store, original)) {
            result.outcome = PutBackResult::Outcome::unchanged;
        } else if (original.method == platform::CopyMethod::linkOnly &&
                   !platform::documentNow(store->held.fd(), linkNameOf(original.id), original.document, original.facts,
                                          original.folderHandle, original.name)
                        .linkWritesUnchanged) {
            result.reason = "only its inode was kept in time, and it was changed in place";
            nothingLeft = true;
        } else {
            const bool linkOnly = original.method == platform::CopyMethod::linkOnly;
            std::string error;
            if (const auto aside = platform::putBack(store->held.fd(), linkOnly ? linkNameOf(original.id) : copyNameOf(original.id),
                                                     original.copyFile,
                                                     original.folderHandle, original.name, original.facts, error)) {
                result.outcome = PutBackResult::Outcome::restored;
                result.movedAsideTo = *aside;
            } else {
                result.reason = error;
            }
        }
        switch (result.outcome) {
        case PutBackResult::Outcome::restored:
            logMsg(LOG_NOTICE, "put back " + visibleText(original.path) +
                                   (result.movedAsideTo.empty() ? std::string(" (its name was free)")
                                                                : " (the changed version moved aside to " +
                                                                      visibleText(result.movedAsideTo) + ")"));
            dropLocked(original.id, "");
            break;
        case PutBackResult::Outcome::unchanged:
            dropLocked(original.id, "");
            break;
        case PutBackResult::Outcome::failed:
            if (nothingLeft) {
                logMsg(LOG_ERR, "failed to put back " + visibleText(original.path) + " (" + result.reason + ")");
                dropLocked(original.id, "");
                break;
            }
            logMsg(LOG_ERR, "failed to put back " + visibleText(original.path) + " (" + result.reason +
                                "); its original stays kept as " + visibleText(original.store) + "/" +
                                (original.method == platform::CopyMethod::linkOnly ? linkNameOf(original.id)
                                                                                   : copyNameOf(original.id)));
            break;
        }
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<PutBackResult> KeptOriginals::restoreFor(const Offender& offender)
{
    const TellsDropped tells(*this);
    std::lock_guard guard(lock);
    const AllStoresHeld held(*this);
    std::vector<PutBackResult> results = putBackLocked(keptForLocked(offender));
    // Later originals of the same documents are of no use once the earliest is back.
    std::vector<std::string> rest;
    for (const auto& [order, original] : originals) {
        if (isWriterOf(original, offender)) {
            rest.push_back(original.id);
        }
    }
    for (const PutBackResult& result : results) {
        if (result.outcome == PutBackResult::Outcome::failed) {
            std::erase_if(rest, [&](const std::string& id) {
                const KeptOriginal& other = originals.at(orderOfId.at(id));
                return other.document == result.original.document;
            });
        }
    }
    for (const std::string& id : rest) {
        dropLocked(id, "");
    }
    return results;
}

std::vector<PutBackResult> KeptOriginals::restoreIds(const std::vector<std::string>& ids)
{
    const TellsDropped tells(*this);
    std::lock_guard guard(lock);
    const AllStoresHeld held(*this);
    std::vector<KeptOriginal> chosen;
    std::vector<PutBackResult> unknown;
    for (const std::string& id : ids) {
        if (const auto found = orderOfId.find(id); found != orderOfId.end()) {
            chosen.push_back(originals.at(found->second));
        } else {
            PutBackResult missing;
            missing.original.id = id;
            missing.reason = "nothing is kept under that id";
            unknown.push_back(std::move(missing));
        }
    }
    std::vector<PutBackResult> results = putBackLocked(chosen);
    results.insert(results.end(), unknown.begin(), unknown.end());
    return results;
}

void KeptOriginals::release(const Offender& writers)
{
    const TellsDropped tells(*this);
    std::lock_guard guard(lock);
    const AllStoresHeld held(*this);
    std::vector<std::string> ids;
    for (const auto& [order, original] : originals) {
        if (isWriterOf(original, writers)) {
            ids.push_back(original.id);
        }
    }
    for (const std::string& id : ids) {
        dropLocked(id, "");
    }
    if (!ids.empty()) {
        logMsg(LOG_INFO, "dropped " + std::to_string(ids.size()) + " kept originals of a writer that was allowed");
    }
}

std::size_t KeptOriginals::dropExpired()
{
    const TellsDropped tells(*this);
    std::lock_guard guard(lock);
    const AllStoresHeld held(*this);
    const std::int64_t now = clock();
    std::vector<std::string> ids;
    for (const auto& [order, original] : originals) {
        if (now - original.keptAt > limits.keepFor.count()) {
            ids.push_back(original.id);
        }
    }
    for (const std::string& id : ids) {
        dropLocked(id, "kept for longer than " + std::to_string(limits.keepFor.count()) + " s");
    }
    for (const auto& store : stores) {
        std::size_t listed = 0;
        for (const auto& [order, original] : originals) {
            listed += original.store == store->folder;
        }
        if (store->indexLines > listed + indexSlack) {
            rewriteIndexLocked(*store);
        }
    }
    return ids.size();
}

KeptOriginals::Use KeptOriginals::use() const
{
    std::lock_guard guard(lock);
    return {originals.size(), bytes, limits.maxBytes};
}
