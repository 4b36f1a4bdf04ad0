#include "Platform/BundleReader.h"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// Information dictionaries are small; anything larger is not one.
constexpr std::uintmax_t largestInfoPlist = 16 * 1024 * 1024;

std::map<std::string, std::string> readInfoStrings(const std::filesystem::path& infoPlist)
{
    std::map<std::string, std::string> strings;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(infoPlist, error);
    if (error || size == 0 || size > largestInfoPlist) {
        return strings;
    }
    std::ifstream in(infoPlist, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    plist_t parsed = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &parsed);
    const std::unique_ptr<void, decltype(&plist_free)> root(parsed, plist_free);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return strings;
    }
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iter, &key, &value);
        if (!key) {
            break;
        }
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            if (text) {
                strings.emplace(key, text);
                std::free(text);
            }
        }
        std::free(key);
    }
    std::free(iter);
    return strings;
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
    return path_ + "/Contents/MacOS/" + *executable;
}

} // namespace platform
