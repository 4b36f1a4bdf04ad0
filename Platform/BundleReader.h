#pragma once
// An application bundle read off its folder layout: Contents/Info.plist (XML or binary),
// Contents/MacOS/<CFBundleExecutable>, and the App Store receipt in Contents/_MASReceipt.
#include <map>
#include <optional>
#include <string>

namespace platform {

class BundleReader {
public:
    // Any existing directory opens, with or without an information dictionary.
    static std::optional<BundleReader> open(const std::string& path);

    const std::string& path() const { return path_; }

    // A string entry of the information dictionary; none when missing or not a string.
    std::optional<std::string> infoString(const std::string& key) const;

    // Contents/MacOS/ joined with "CFBundleExecutable"; none when the bundle names no executable.
    std::optional<std::string> executablePath() const;
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
    std::optional<std::string> shortVersionString() const { return infoString("CFBundleShortVersionString"); }
    std::optional<std::string> bundleVersion() const { return infoString("CFBundleVersion"); }

    std::string appStoreReceiptPath() const { return path_ + "/Contents/_MASReceipt/receipt"; }

private:
    explicit BundleReader(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::map<std::string, std::string> infoStrings_;
};

} // namespace platform
