#include "Platform/PackageDatabase.h"

#include "Platform/ChangeWatch.h"
#include "Platform/FileDigest.h"
#include "Shared/FileContents.h"
#include "Shared/Logging.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace platform {
namespace {

// Top-level folders that are links into /usr on a merged-/usr system. A package may list a
// file under either spelling while it is reached under the other, so the index keeps one.
constexpr std::string_view mergedFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/libo32"};

// The character after the folder must be a slash or the end, so "/lib64/x" does not match "/lib"
// but goes on to "/lib64" and becomes "/usr/lib64/x", while "/library" stays as it is.
std::string usrSpelling(std::string_view path)
{
    for (std::string_view folder : mergedFolders) {
        if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) {
            return "/usr" + std::string(path);
        }
    }
    return std::string(path);
}

// Everything after the last '/' is the name; what precedes it is the directory ("" for the root).
std::pair<std::string_view, std::string_view> splitPath(std::string_view path)
{
    // "/usr/bin/ls" gives "/usr/bin" and "ls", "/vmlinuz" gives "" and "vmlinuz". The path needs a
    // slash: with npos, both halves would be the entire text. The views point into path's text and
    // live no longer than it.
    const std::size_t slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Calls visit with each line, without its newline. Blank lines inside the text are passed on,
// which readStatus needs to tell stanzas apart, but a newline at the very end adds no empty line.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<DpkgDatabase::Md5> parseMd5(std::string_view hex)
{
    if (hex.size() != 32) {
        return std::nullopt;
    }
    DpkgDatabase::Md5 digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

struct InstalledPackage {
    std::string name;
    std::string architecture;
    // Configuration files are not in .md5sums; their digests are kept in the status file.
    std::vector<std::pair<std::string, DpkgDatabase::Md5>> conffiles;
};

// States in which every file of the package has been unpacked onto the disk.
bool filesAreInPlace(std::string_view status)
{
    // The status has several words and the last is the state: "install ok installed" counts,
    // "deinstall ok config-files" does not, since only configuration files are left then.
    const std::size_t space = status.rfind(' ');
    const std::string_view state = space == std::string_view::npos ? status : status.substr(space + 1);
    return state == "installed" || state == "unpacked" || state == "half-configured" || state == "triggers-awaited" ||
           state == "triggers-pending";
}

// A Conffiles line: " <path> <md5>[ <flag>]", the flag being "obsolete" or "remove-on-upgrade".
void addConffile(std::string_view line, InstalledPackage& package)
{
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    for (std::string_view flag : {" obsolete", " remove-on-upgrade"}) {
        if (line.ends_with(flag)) {
            line.remove_suffix(flag.size());
        }
    }
    // Searched from the end, since the path may contain spaces itself.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) {
        return;
    }
    if (auto digest = parseMd5(line.substr(space + 1))) {
        package.conffiles.emplace_back(std::string(line.substr(0, space)), *digest);
    }
}

// Reads the status file stanza by stanza, a blank line ending each. Fields collect in current, and
// finish keeps them only when the package has a name and its files are in place, then starts over
// with empty values.
std::vector<InstalledPackage> readStatus(std::string_view text)
{
    std::vector<InstalledPackage> installed;
    InstalledPackage current;
    bool inPlace = false;
    bool inConffiles = false;
    auto finish = [&] {
        if (inPlace && !current.name.empty()) {
            installed.push_back(std::move(current));
        }
        current = InstalledPackage{};
        inPlace = false;
        inConffiles = false;
    };
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) {
            finish();
        } else if (line.front() == ' ' || line.front() == '\t') {
            // Indented lines continue the field above them; only those under Conffiles matter, and
            // the next field sets the flag anew.
            if (inConffiles) {
                addConffile(line, current);
            }
        } else {
            inConffiles = line.starts_with("Conffiles:");
            if (line.starts_with("Package: ")) {
                current.name = std::string(line.substr(9));
            } else if (line.starts_with("Architecture: ")) {
                current.architecture = std::string(line.substr(14));
            } else if (line.starts_with("Status: ")) {
                inPlace = filesAreInPlace(line.substr(8));
            }
        }
    });
    // The last stanza may have no blank line after it. If it had one, current is empty again and
    // nothing is added twice.
    finish();
    return installed;
}

struct Diversion {
    std::string to;
    std::string by; // the diverting package, ":" for a local diversion
};

// No path holds a NUL byte: a line with one is damage, and kept it would stand for a file
// named by the text before the NUL.
bool holdsNul(std::string_view line)
{
    return line.find('\0') != std::string_view::npos;
}

// The diversions file holds three lines per diversion: the path, where it was moved, and by whom.
std::unordered_map<std::string, Diversion> readDiversions(std::string_view text)
{
    std::vector<std::string_view> lines;
    forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
    std::unordered_map<std::string, Diversion> diversions;
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
        if (!holdsNul(lines[i]) && !holdsNul(lines[i + 1])) {
            diversions[usrSpelling(lines[i])] = Diversion{usrSpelling(lines[i + 1]), std::string(lines[i + 2])};
        }
    }
    return diversions;
}

// .md5sums lines: 32 hexadecimal digits, two separator characters, the path without its leading '/'.
std::unordered_map<std::string_view, DpkgDatabase::Md5> readMd5sums(std::string_view text)
{
    std::unordered_map<std::string_view, DpkgDatabase::Md5> digests;
    forEachLine(text, [&](std::string_view line) {
        // At least one character of path must follow the 34 before it. The keys are views into
        // text, which must outlive the map.
        if (line.size() > 34 && line[32] == ' ') {
            if (auto digest = parseMd5(line.substr(0, 32))) {
                digests.emplace(line.substr(34), *digest);
            }
        }
    });
    return digests;
}

// Hands out one offset per distinct text in an arena of NUL-terminated strings.
class Interner {
public:
    explicit Interner(std::string& arena) : arena_(arena) {}

    // The text's offset is the arena's size before it is appended: after "usr" and its NUL, "lib"
    // gets 4. Offsets stay valid when the arena grows and moves, which pointers into it would not.
    std::uint32_t intern(std::string_view text)
    {
        auto [it, added] = ids_.try_emplace(std::string(text), static_cast<std::uint32_t>(arena_.size()));
        if (added) {
            arena_.append(text);
            arena_.push_back('\0');
        }
        return it->second;
    }

    std::optional<std::uint32_t> find(const std::string& text) const
    {
        auto it = ids_.find(text);
        return it == ids_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::string& arena_;
    std::unordered_map<std::string, std::uint32_t> ids_;
};

std::optional<std::string> listFileOf(const DpkgDatabase::FileReader& readFile, const InstalledPackage& package,
                                      std::string_view extension, std::string& infoName)
{
    // A package that can be installed for several architectures at once has its files named
    // with the architecture; the others without.
    for (const std::string& candidate : {package.name + ":" + package.architecture, package.name}) {
        if (auto text = readFile("info/" + candidate + std::string(extension))) {
            infoName = candidate;
            return text;
        }
    }
    return std::nullopt;
}

std::optional<DpkgDatabase::Md5> md5OfFile(int fd)
{
    const auto digest = digestOfFile(fd, DigestAlgorithm::md5);
    DpkgDatabase::Md5 md5{};
    if (!digest || digest->size() != md5.size()) {
        return std::nullopt;
    }
    std::copy(digest->begin(), digest->end(), md5.begin());
    return md5;
}

} // namespace

struct DpkgDatabase::Index {
    struct Entry {
        std::uint32_t directory; // offset of the directory's text in strings
        std::uint32_t name;      // offset of the last path component's text in strings
        std::uint16_t package;   // index into packages
        bool hasDigest;
        Md5 md5;
    };

    std::vector<std::string> packages;
    std::string strings;                  // interned, NUL-terminated path pieces
    std::vector<std::uint32_t> directories; // offsets, sorted by their text
    std::vector<Entry> entries;           // sorted by directory, then name text

    // folder names the database in the log.
    static std::shared_ptr<const Index> build(const FileReader& readFile, const std::string& folder);

    std::string_view text(std::uint32_t offset) const { return std::string_view(strings.data() + offset); }
    std::optional<ListedFile> find(std::string_view path) const;
    std::size_t bytes() const;
};

std::shared_ptr<const DpkgDatabase::Index> DpkgDatabase::Index::build(const FileReader& readFile, const std::string& folder)
{
    auto index = std::make_shared<Index>();
    const auto status = readFile("status");
    if (!status) {
        logMsg(LOG_ERR, "failed to read package database (" + folder + "/status), so no file counts as the distribution's");
        return index;
    }
    const auto diversions = readDiversions(readFile("diversions").value_or(""));

    std::vector<std::string>& packages = index->packages;
    std::string& strings = index->strings;
    std::vector<std::uint32_t>& directories = index->directories;
    std::vector<Entry>& entries = index->entries;
    const auto text = [&](std::uint32_t offset) { return index->text(offset); };
    Interner interner(strings);
    std::unordered_set<std::uint32_t> directoryIds;
    std::unordered_map<std::string, std::uint16_t> packageIds;

    for (const InstalledPackage& package : readStatus(*status)) {
        std::string infoName;
        const auto list = listFileOf(readFile, package, ".list", infoName);
        if (!list) {
            logMsg(LOG_ERR, "failed to read file list of package " + package.name);
            continue;
        }
        auto id = packageIds.find(package.name);
        if (id == packageIds.end()) {
            if (packages.size() == std::numeric_limits<std::uint16_t>::max()) {
                logMsg(LOG_ERR, "failed to index package " + package.name + " (too many packages)");
                break;
            }
            id = packageIds.emplace(package.name, static_cast<std::uint16_t>(packages.size())).first;
            packages.push_back(package.name);
        }
        const std::string md5sumsText = readFile("info/" + infoName + ".md5sums").value_or("");
        auto digests = readMd5sums(md5sumsText);
        for (const auto& [path, digest] : package.conffiles) {
            if (path.size() > 1) {
                digests.emplace(std::string_view(path).substr(1), digest);
            }
        }
        forEachLine(*list, [&](std::string_view listed) {
            if (listed.size() < 2 || listed.front() != '/' || listed == "/." || holdsNul(listed)) {
                return;
            }
            std::string path = usrSpelling(listed);
            // A file that another package diverted lives at the diversion's target.
            if (auto diversion = diversions.find(path); diversion != diversions.end() && diversion->second.by != package.name) {
                path = diversion->second.to;
            }
            const auto [directory, name] = splitPath(path);
            Entry entry{interner.intern(directory), interner.intern(name), id->second, false, {}};
            directoryIds.insert(entry.directory);
            if (auto digest = digests.find(listed.substr(1)); digest != digests.end()) {
                entry.hasDigest = true;
                entry.md5 = digest->second;
            }
            entries.push_back(entry);
        });
    }

    // Folders are listed too, by every package that puts something in them; they are no code
    // and are dropped, which also keeps the index small.
    std::erase_if(entries, [&](const Entry& entry) {
        if (entry.hasDigest) {
            return false;
        }
        const auto id = interner.find(std::string(text(entry.directory)) + "/" + std::string(text(entry.name)));
        return id && directoryIds.contains(*id);
    });
    // One entry per path: the first package that recorded a digest for it, else the first one.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.directory != b.directory) {
            return a.directory < b.directory;
        }
        if (const int order = text(a.name).compare(text(b.name)); order != 0) {
            return order < 0;
        }
        return a.hasDigest && !b.hasDigest;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                               [](const Entry& a, const Entry& b) { return a.directory == b.directory && a.name == b.name; }),
                   entries.end());
    entries.shrink_to_fit();

    for (const Entry& entry : entries) {
        if (directories.empty() || directories.back() != entry.directory) {
            directories.push_back(entry.directory);
        }
    }
    std::sort(directories.begin(), directories.end(),
              [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
    directories.shrink_to_fit();
    strings.shrink_to_fit();
    packages.shrink_to_fit();
    return index;
}

// Two binary searches: the directory's text gives its offset, then offset and name give the entry.
// "/bin/ls" becomes "/usr/bin/ls" and is searched as "/usr/bin" and "ls".
std::optional<DpkgDatabase::ListedFile> DpkgDatabase::Index::find(std::string_view path) const
{
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    const std::string spelled = usrSpelling(path);
    const auto [directory, name] = splitPath(spelled);
    const auto folder = std::lower_bound(directories.begin(), directories.end(), directory,
                                         [&](std::uint32_t offset, std::string_view wanted) { return text(offset) < wanted; });
    if (folder == directories.end() || text(*folder) != directory) {
        return std::nullopt;
    }
    const auto entry = std::lower_bound(entries.begin(), entries.end(), name, [&](const Entry& e, std::string_view wanted) {
        return e.directory != *folder ? e.directory < *folder : text(e.name) < wanted;
    });
    if (entry == entries.end() || entry->directory != *folder || text(entry->name) != name) {
        return std::nullopt;
    }
    return ListedFile{packages[entry->package], entry->hasDigest ? std::optional(entry->md5) : std::nullopt};
}

std::size_t DpkgDatabase::Index::bytes() const
{
    // Counts capacity rather than size, since that is what is allocated.
    std::size_t total = strings.capacity() + directories.capacity() * sizeof(std::uint32_t) +
                        entries.capacity() * sizeof(Entry) + packages.capacity() * sizeof(std::string);
    for (const std::string& name : packages) {
        total += name.capacity() + 1;
    }
    return total;
}

PackageVerification PackageDatabase::verify(const std::string& path) const
{
    const auto file = ExecutableFile::atPath(path);
    return file ? verify(*file) : PackageVerification{};
}

DpkgDatabase::DpkgDatabase(std::filesystem::path databaseRoot, const std::filesystem::path& osRelease)
    : root_(std::move(databaseRoot)),
      readFile_([root = root_](const std::string& name) { return readWholeFile((root / name).string()); }),
      distributionName_(osReleaseName(osRelease))
{
}

DpkgDatabase::DpkgDatabase(FileReader readFile, std::string distributionName)
    : readFile_(std::move(readFile)), distributionName_(std::move(distributionName))
{
}

// The watch's thread uses the index: it ends first.
DpkgDatabase::~DpkgDatabase() = default;

std::shared_ptr<const DpkgDatabase::Index> DpkgDatabase::index() const
{
    std::call_once(built_, [this] {
        auto first = Index::build(readFile_, root_.string());
        std::lock_guard guard(indexLock_);
        index_ = std::move(first);
        ++generation_;
    });
    std::lock_guard guard(indexLock_);
    return index_;
}

void DpkgDatabase::rebuild()
{
    auto fresh = Index::build(readFile_, root_.string());
    const std::size_t count = fresh->entries.size();
    {
        std::lock_guard guard(indexLock_);
        index_ = std::move(fresh);
    }
    ++generation_;
    // The earlier index is gone unless a reader still holds it: its pages go back to the
    // system, so that each rebuild does not leave the daemon larger by one index.
    malloc_trim(0);
    logMsg(LOG_DEBUG, "package database changed, index rebuilt (" + std::to_string(count) + " files)");
}

bool DpkgDatabase::follow()
{
    std::lock_guard guard(followLock_);
    if (watch_) {
        return true;
    }
    if (root_.empty()) {
        logMsg(LOG_ERR, "failed to follow package database (it has no folder)");
        return false;
    }
    index(); // the first index is built before changes are followed, so none is missed after it
    std::string failure;
    // dpkg replaces status by rename; info/ gets each package's .list and .md5sums.
    watch_ = ChangeWatch::start({{root_.string(), {"status", "diversions"}}, {(root_ / "info").string(), {}}},
                                [this] { rebuild(); }, std::chrono::milliseconds(500), &failure);
    if (!watch_) {
        logMsg(LOG_ERR, "failed to follow package database " + root_.string() + " (" + failure + ")");
        return false;
    }
    return true;
}

std::optional<DpkgDatabase::ListedFile> DpkgDatabase::find(std::string_view path) const
{
    return index()->find(path);
}

// Each step can end the check early: a path that cannot be resolved, leads to another file or is
// in no list is notListed, a listed path without a digest is noDigest, and only then is the file
// read and hashed.
PackageVerification DpkgDatabase::verify(const ExecutableFile& file) const
{
    // The folders are resolved (merged /usr and other links on the way stay as they are),
    // the final name is not: a link is no package's file, whatever it points to.
    const std::string& path = file.path();
    const std::size_t slash = path.rfind('/');
    if (!path.starts_with('/') || slash == std::string::npos) {
        return {PackageCheck::notListed, {}};
    }
    const std::string name = path.substr(slash + 1);
    std::unique_ptr<char, decltype(&std::free)> folder(realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr),
                                                       std::free);
    if (!folder || name.empty() || name == "." || name == "..") {
        return {PackageCheck::notListed, {}};
    }
    const std::string named = std::string(folder.get()) + (std::string_view(folder.get()) == "/" ? "" : "/") + name;
    const auto there = identityAtPath(named);
    // The path may lead elsewhere by now; the entry found for it would then say nothing about the
    // open file.
    if (!there || !there->isSameFile(file.identity())) {
        return {PackageCheck::notListed, {}};
    }
    const auto listed = find(named);
    if (!listed) {
        return {PackageCheck::notListed, {}};
    }
    if (!listed->md5) {
        return {PackageCheck::noDigest, listed->package};
    }
    // Reads through the open descriptor, so the bytes hashed are those of the file identified
    // above.
    const auto digest = md5OfFile(file.fd());
    if (!digest) {
        return {};
    }
    return {*digest == *listed->md5 ? PackageCheck::verified : PackageCheck::modified, listed->package};
}

std::size_t DpkgDatabase::listedFileCount() const
{
    return index()->entries.size();
}

std::size_t DpkgDatabase::indexBytes() const
{
    return index()->bytes();
}

std::string osReleaseName(const std::filesystem::path& osRelease)
{
    // Stays when the file cannot be read or has no NAME line; if there are several, the last one
    // wins.
    std::string name = "Linux";
    forEachLine(readWholeFile(osRelease.string()).value_or(""), [&](std::string_view line) {
        if (!line.starts_with("NAME=")) {
            return;
        }
        std::string_view value = line.substr(5);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        // At least two characters, or a lone quote would count as its own closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            name.clear();
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Within double quotes a backslash keeps the next character as it stands.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
                    ++i;
                }
                name.push_back(value[i]);
            }
        } else {
            name = std::string(value);
        }
    });
    return name;
}

namespace {

DpkgDatabase& systemDpkgDatabase()
{
    static DpkgDatabase database(
        "/var/lib/dpkg", std::filesystem::exists("/etc/os-release") ? "/etc/os-release" : "/usr/lib/os-release");
    return database;
}

} // namespace

// Handed out as const and by its base type, so that callers can look files up but not start
// following changes, which has its own function below.
const PackageDatabase& systemPackageDatabase()
{
    return systemDpkgDatabase();
}

bool followSystemPackageDatabase()
{
    return systemDpkgDatabase().follow();
}

} // namespace platform
