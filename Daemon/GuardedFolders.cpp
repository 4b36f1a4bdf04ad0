#include "Daemon/GuardedFolders.h"

#include "Shared/FileContents.h"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string_view>

namespace {

struct UserFolder {
    std::string_view key;
    std::string_view usualName;
};
constexpr std::array<UserFolder, 5> userFolders = {{
    {"XDG_DESKTOP_DIR", "Desktop"},
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_PICTURES_DIR", "Pictures"},
    {"XDG_MUSIC_DIR", "Music"},
    {"XDG_VIDEOS_DIR", "Videos"},
}};

constexpr std::size_t largestUserDirs = 64 * 1024;

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The value of KEY="..." with its backslash escapes undone, "$HOME" at its start replaced; none
// when the line is no such entry.
std::optional<std::pair<std::string, std::string>> parseEntry(const std::string& line, const std::string& home)
{
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string::npos) {
        return std::nullopt;
    }
    const std::string key = line.substr(0, equals);
    std::string_view quoted = std::string_view(line).substr(equals + 1);
    while (!quoted.empty() && (quoted.back() == ' ' || quoted.back() == '\t' || quoted.back() == '\r')) {
        quoted.remove_suffix(1);
    }
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return std::nullopt;
    }
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 1 < quoted.size()) {
            ++i;
        }
        value += quoted[i];
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
        value = home + value.substr(5);
    }
    return std::pair{key, value};
}

// Whether the folder lies strictly inside the home, by its words: no "." or ".." steps.
bool isInsideHome(const std::string& folder, const std::string& home)
{
    if (folder.size() <= home.size() + 1 || !folder.starts_with(home + "/")) {
        return false;
    }
    std::istringstream steps(folder.substr(home.size() + 1));
    for (std::string step; std::getline(steps, step, '/');) {
        if (step == "." || step == "..") {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> userDocumentFolders(const std::string& home, const std::string& userDirsText)
{
    const std::string cleanHome = withoutTrailingSlashes(home);
    std::map<std::string, std::string> given;
    std::istringstream lines(userDirsText);
    for (std::string line; std::getline(lines, line);) {
        if (auto entry = parseEntry(line, cleanHome)) {
            given[entry->first] = withoutTrailingSlashes(entry->second);
        }
    }
    std::vector<std::string> folders;
    for (const UserFolder& folder : userFolders) {
        const auto entry = given.find(std::string(folder.key));
        const std::string path =
            entry == given.end() ? cleanHome + "/" + std::string(folder.usualName) : entry->second;
        if (isInsideHome(path, cleanHome) && std::find(folders.begin(), folders.end(), path) == folders.end()) {
            folders.push_back(path);
        }
    }
    return folders;
}

std::vector<std::string> guardedFolders(const std::string& rootPrefix, const std::string& home,
                                        const std::vector<std::string>& administratorFolders)
{
    std::vector<std::string> folders;
    if (!home.empty() && home != "/") {
        const std::string userDirs = rootPrefix + withoutTrailingSlashes(home) + "/.config/user-dirs.dirs";
        for (const std::string& folder :
             userDocumentFolders(home, readWholeFile(userDirs, largestUserDirs).value_or(""))) {
            folders.push_back(rootPrefix + folder);
        }
    }
    for (const std::string& folder : administratorFolders) {
        const std::string rooted = rootPrefix + withoutTrailingSlashes(folder);
        if (std::find(folders.begin(), folders.end(), rooted) == folders.end()) {
            folders.push_back(rooted);
        }
    }
    return folders;
}
