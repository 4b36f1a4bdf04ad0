/*
 * Builds a libplist dictionary from the map, encodes it as XML or binary, and writes the bytes to
 * the bundle.
 */
#include "tests/support/BundleFixture.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

void writeInfoPlist(const std::string& bundlePath, const std::map<std::string, std::string>& entries, PlistFormat format)
{
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : entries) {
        // The dictionary takes over the new string node, so freeing dict frees the values too.
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    }
    char* data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(dict, &data, &length);
    } else {
        plist_to_bin(dict, &data, &length);
    }
    // The encoded bytes are a separate allocation, so dict can go before they are written.
    plist_free(dict);
    if (!data) {
        throw std::runtime_error("cannot encode property list");
    }
    const std::filesystem::path contents = std::filesystem::path(bundlePath) / "Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents / "Info.plist", std::ios::binary).write(data, length);
    std::free(data);
}
