#pragma once
// The distribution's package database vouches for code the way a signature would: a file that
// an installed package lists, and whose contents still match the digest the package manager
// recorded for it, is the distribution's own, unchanged code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

struct PackageVerification {
    PackageCheck check = PackageCheck::unreadable;
    std::string package; // the listing package, when the file is listed
};

// One package manager's database. Implementations are safe to use from any thread.
class PackageDatabase {
public:
    virtual ~PackageDatabase() = default;

    // Follows symbolic links, then checks the file against the database.
    virtual PackageVerification verify(const std::string& path) const = 0;

    // The distribution that ships the packages, as it names itself ("Debian GNU/Linux").
    virtual const std::string& distributionName() const = 0;
};

// dpkg's database: the status file, and each package's .list and .md5sums under info/.
// The index of listed files is built once, on first use, by whichever thread comes first.
class DpkgDatabase final : public PackageDatabase {
public:
    using Md5 = std::array<std::uint8_t, 16>;
    struct ListedFile {
        std::string_view package; // without an architecture qualifier
        std::optional<Md5> md5;
    };

    // databaseRoot holds status, diversions and info/ (/var/lib/dpkg on a running system);
    // osRelease is read for the distribution's NAME.
    DpkgDatabase(std::filesystem::path databaseRoot, const std::filesystem::path& osRelease);

    PackageVerification verify(const std::string& path) const override;
    const std::string& distributionName() const override { return distributionName_; }

    // What the database records for a path, in either merged-/usr spelling; symbolic links
    // are not followed.
    std::optional<ListedFile> find(std::string_view path) const;

    // Size of the index, for measurements.
    std::size_t listedFileCount() const;
    std::size_t indexBytes() const;

private:
    struct Entry {
        std::uint32_t directory; // offset of the directory's text in strings_
        std::uint32_t name;      // offset of the last path component's text in strings_
        std::uint16_t package;   // index into packages_
        bool hasDigest;
        Md5 md5;
    };

    void buildIndex() const;
    std::string_view text(std::uint32_t offset) const;

    std::filesystem::path root_;
    std::string distributionName_;

    mutable std::once_flag built_;
    mutable std::vector<std::string> packages_;
    mutable std::string strings_;                  // interned, NUL-terminated path pieces
    mutable std::vector<std::uint32_t> directories_; // offsets, sorted by their text
    mutable std::vector<Entry> entries_;           // sorted by directory, then name text
};

// The NAME of an os-release file; "Linux" when the file or the entry is missing.
std::string osReleaseName(const std::filesystem::path& osRelease);

// The package database of this machine.
const PackageDatabase& systemPackageDatabase();

} // namespace platform
