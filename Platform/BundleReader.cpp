/*
 * Opens a folder as an application bundle and answers from the Info.plist strings read at that
 * moment, so later changes on disk are not seen. open reads the dictionary once; the lookups then
 * work on the map alone.
 */
#include "Platform/BundleReader.h"

#include "Shared/FileContents.h"
#include "Shared/PropertyList.h"

#include <filesystem>

namespace platform {
namespace {

// Information dictionaries are small; anything larger is not one.
constexpr std::size_t largestInfoPlist = 16 * 1024 * 1024;

// A dictionary that cannot be read or parsed becomes an empty map, so the bundle still opens and
// its lookups answer none.
std::map<std::string, std::string> readInfoStrings(const std::filesystem::path& infoPlist)
{
    const auto contents = readWholeFile(infoPlist.string(), largestInfoPlist);
    auto strings = contents ? stringDictionaryFrom(*contents) : std::nullopt;
    return strings ? std::move(*strings) : std::map<std::string, std::string>{};
}

} // namespace

std::optional<BundleReader> BundleReader::open(const std::string& path)
{
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error)) {
        return std::nullopt;
    }
    BundleReader bundle(path);
    bundle.infoStrings_ = readInfoStrings(std::filesystem::path(path) / "Contents" / "Info.plist");
    return bundle;
}

std::optional<std::string> BundleReader::infoString(const std::string& key) const
{
    const auto it = infoStrings_.find(key);
    return it == infoStrings_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> BundleReader::executablePath() const
{
    const auto executable = infoString("CFBundleExecutable");
    if (!executable) {
        return std::nullopt;
    }
    // Joined without looking at the disk, so the file may not exist.
    return path_ + "/Contents/MacOS/" + *executable;
}

} // namespace platform
