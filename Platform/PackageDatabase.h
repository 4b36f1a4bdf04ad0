#pragma once
// The distribution's package database vouches for code the way a signature would: a file that
// an installed package lists, and whose contents still match the digest the package manager
// recorded for it, is the distribution's own, unchanged code.
#include "Platform/ExecutableFile.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class PackageCheck {
    verified,   // listed, and the contents match the recorded digest
    notListed,  // no installed package lists the file
    modified,   // listed, but the contents differ from the recorded digest
    noDigest,   // listed, but nothing was recorded to compare the contents with
    unreadable, // no such file, not a regular file, or it cannot be read
};

class ChangeWatch;

struct PackageVerification {
    PackageCheck check = PackageCheck::unreadable;
    std::string package; // the listing package, when the file is listed
};

// One package manager's database. Implementations are safe to use from any thread.
class PackageDatabase {
public:
    virtual ~PackageDatabase() = default;

    // Checks a running file against the database. It is the package's file only when the path
    // it is known by, resolved here without following a final symbolic link, is that very file
    // (device and inode): a file shown under a packaged path in another mount namespace, or a
    // link left where a deleted program was, is listed by nobody. The contents compared are
    // those of the open file, never of a file reopened by name.
    virtual PackageVerification verify(const ExecutableFile& file) const = 0;

    // The file that exec would run for path (links followed), checked as above.
    PackageVerification verify(const std::string& path) const;

    // The distribution that ships the packages, as it names itself ("Debian GNU/Linux").
    virtual const std::string& distributionName() const = 0;
};

// dpkg's database: the status file, and each package's .list and .md5sums under info/.
// The index of listed files is built on first use, by whichever thread comes first. Once
// followed, every change to the status, the diversions or info/ (an upgrade, an install) has
// a new index built on the watching thread and swapped in whole: a lookup sees the old index
// or the new one, never half of one, and never waits for a rebuild.
class DpkgDatabase final : public PackageDatabase {
public:
    using Md5 = std::array<std::uint8_t, 16>;
    struct ListedFile {
        std::string package; // without an architecture qualifier
        std::optional<Md5> md5;
    };

    // databaseRoot holds status, diversions and info/ (/var/lib/dpkg on a running system);
    // osRelease is read for the distribution's NAME.
    DpkgDatabase(std::filesystem::path databaseRoot, const std::filesystem::path& osRelease);
    // One file of the database by its name in the database's folder ("status", "diversions",
    // "info/bash.list"); none when it cannot be read.
    using FileReader = std::function<std::optional<std::string>(const std::string& name)>;
    // A database read through readFile (held in memory, say); it cannot be followed.
    DpkgDatabase(FileReader readFile, std::string distributionName);
    ~DpkgDatabase() override;

    using PackageDatabase::verify;
    PackageVerification verify(const ExecutableFile& file) const override;
    const std::string& distributionName() const override { return distributionName_; }

    // What the database records for a path, in either merged-/usr spelling; symbolic links
    // are not followed.
    std::optional<ListedFile> find(std::string_view path) const;

    // Starts following the database's files on a thread of its own (once; later calls do
    // nothing). False, with the cause logged, when they cannot be watched.
    bool follow();
    // How many indexes have been built so far, the first one included.
    std::size_t indexGeneration() const { return generation_.load(); }

    // Size of the index, for measurements.
    std::size_t listedFileCount() const;
    std::size_t indexBytes() const;

private:
    struct Index;

    std::shared_ptr<const Index> index() const;
    void rebuild();

    std::filesystem::path root_; // empty for a database read through a reader alone
    FileReader readFile_;
    std::string distributionName_;

    mutable std::once_flag built_;
    // Swapped whole under the lock, which is held only to copy or replace the pointer, so a
    // lookup never waits for a rebuild (a plain mutex rather than std::atomic<shared_ptr>, whose
    // lock-bit scheme the thread checker cannot follow).
    mutable std::mutex indexLock_;
    mutable std::shared_ptr<const Index> index_;
    mutable std::atomic<std::size_t> generation_{0};
    std::mutex followLock_;
    std::unique_ptr<ChangeWatch> watch_;
};

// The NAME of an os-release file; "Linux" when the file or the entry is missing.
std::string osReleaseName(const std::filesystem::path& osRelease);

// The package database of this machine.
const PackageDatabase& systemPackageDatabase();
// Makes the machine's package database follow its files from now on (the daemon does).
bool followSystemPackageDatabase();

} // namespace platform
