#include "Installer/InstallerBundle.h"

#include "Shared/Logging.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace installerBundle {

std::string executablePath()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

namespace {

// Contents/, two levels above Contents/MacOS/TidewallInstaller.
fs::path contentsDirectory()
{
    return fs::path(executablePath()).parent_path().parent_path();
}

} // namespace

std::string resourcesDirectory()
{
    return (contentsDirectory() / "Resources").string();
}

std::string infoPlistPath()
{
    return (contentsDirectory() / "Info.plist").string();
}

} // namespace installerBundle

std::optional<std::string> getAppVersion()
{
    const std::string path = installerBundle::infoPlistPath();
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    if (!data.empty()) {
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    }
    const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    const plist_t entry = root && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleVersion") : nullptr;
    if (!entry || plist_get_node_type(entry) != PLIST_STRING) {
        logMsg(LOG_ERR, "failed to read CFBundleVersion from " + path);
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(entry, &text);
    std::string version = text ? text : "";
    std::free(text);
    return version;
}
