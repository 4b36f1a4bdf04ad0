/*
 * Turns the system's application folders into a list of executable paths, in two halves joined by
 * a property-list document. The first half walks the desktop entry and bundle folders and writes
 * each path it finds into the document. The second reads the document back, resolves each path to
 * a program through findAppBinary and adds the programs of nested bundles. The file system queries
 * report through error codes, so a folder that cannot be read shortens the result instead of
 * throwing. No state is kept between calls.
 */
#include "Daemon/AppInventory.h"

#include "Platform/BundleReader.h"
#include "Shared/FileContents.h"
#include "Shared/Logging.h"
#include "Shared/PropertyList.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t entriesPerPause = 1024;

bool fileExists(const std::string& path)
{
    // The error code keeps the check from throwing; a path that cannot be examined counts as
    // missing.
    std::error_code error;
    return fs::exists(path, error);
}

// The path a running process of this executable reports: links resolved, when it exists.
std::string resolved(const std::string& path)
{
    std::error_code error;
    // canonical fails for a path that does not exist, and the path then comes back unchanged. A
    // result from here is therefore no proof that the file is there.
    const fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical.string();
}

// The value of the "Exec" key of the [Desktop Entry] group, with the string escapes undone.
std::optional<std::string> execValue(const std::string& contents)
{
    std::istringstream lines(contents);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.starts_with("[")) {
            // The header must match exactly. A later group such as [Desktop Action new] turns the
            // flag off again, so its own Exec line is not taken for the main one.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, equals);
        // Cuts blanks before the equals sign, so "Exec =app" still gives the key "Exec". For a key
        // of blanks only the search returns npos, npos + 1 wraps to 0 and the whole key is erased.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "Exec") {
            continue;
        }
        // With nothing after the equals sign start is npos, the loop is skipped and an empty value
        // is returned, in which programArgument then finds no program.
        const std::size_t start = line.find_first_not_of(" \t", equals + 1);
        std::string value;
        for (std::size_t i = start == std::string::npos ? line.size() : start; i < line.size(); ++i) {
            // A backslash that ends the line has nothing to escape and is kept as it is.
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char escaped = line[++i];
                value += escaped == 's' ? ' ' : escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped;
            } else {
                value += line[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// The first argument of an Exec command line: quoting undone, field codes dropped.
std::optional<std::string> programArgument(const std::string& commandLine)
{
    std::string argument;
    bool started = false;
    bool quoted = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        // Inside quotes, blanks and percent signs are ordinary characters. The command line
        // "/opt/My App/run" %U, with the quotes as shown, yields /opt/My App/run: the blank after
        // the closing quote ends the argument.
        if (quoted) {
            if (c == '\\' && i + 1 < commandLine.size()) {
                argument += commandLine[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                argument += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (started && !argument.empty()) {
                break;
            }
            started = false; // an argument that was only field codes is no argument
            argument.clear();
        } else if (c == '"') {
            quoted = started = true;
        } else if (c == '%' && i + 1 < commandLine.size()) {
            // The character after the percent sign is consumed either way: %% adds one percent
            // sign, while a code such as %U adds nothing.
            if (commandLine[++i] == '%') {
                argument += '%';
                started = true;
            }
        } else {
            argument += c;
            started = true;
        }
    }
    if (argument.empty()) {
        return std::nullopt;
    }
    return argument;
}

std::optional<std::string> desktopEntryProgram(const std::string& entryPath, const InventorySources& sources)
{
    const auto contents = readWholeFile(entryPath);
    const auto program = contents ? desktopEntryProgramName(*contents) : std::nullopt;
    if (!program) {
        return std::nullopt;
    }
    // front is valid here because programArgument returns none rather than an empty string. An
    // absolute program is not checked for existence; that is left to the caller.
    if (program->front() == '/') {
        return resolved(*program);
    }
    if (program->find('/') != std::string::npos) {
        return std::nullopt; // relative to nothing in particular
    }
    // The first folder that holds the name wins, so the order of the search path matters: a tool
    // in both /usr/local/bin and /usr/bin resolves to the former with the system sources.
    for (const auto& folder : sources.programSearchPath) {
        const std::string candidate = folder + "/" + *program;
        if (fileExists(candidate)) {
            return resolved(candidate);
        }
    }
    return std::nullopt;
}

void addDesktopEntries(const std::string& folder, std::vector<std::string>& items)
{
    std::vector<std::string> found;
    std::error_code error;
    // A missing folder sets error at once and adds nothing. Later, increment writes error afresh
    // before the loop tests it, so a failed type check on one entry does not end the walk, but a
    // failed step does, keeping what was found so far.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().native().ends_with(".desktop") && it->is_regular_file(error)) {
            found.push_back(it->path().string());
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable. Each folder is sorted
    // on its own, so the order of the source folders is preserved.
    std::sort(found.begin(), found.end());
    items.insert(items.end(), found.begin(), found.end());
}

void addBundles(const std::string& folder, int depth, std::vector<std::string>& items)
{
    std::vector<std::string> found;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        if (!it->is_directory(error)) {
            continue;
        }
        // The name is tested before the depth, so a bundle on the last permitted level still
        // counts. The iterator's depth is 0 for direct entries: with a depth of 3, /opt/a/b/X.app
        // is found at depth 2, while a plain folder /opt/a/b/c is not entered, since 2 + 1 reaches
        // the limit.
        if (it->path().native().ends_with(".app")) {
            found.push_back(it->path().string());
            it.disable_recursion_pending(); // what is nested is found by enumerateInternalApps
        } else if (it.depth() + 1 >= depth) {
            it.disable_recursion_pending();
        }
    }
    std::sort(found.begin(), found.end());
    items.insert(items.end(), found.begin(), found.end());
}

} // namespace

std::optional<std::string> desktopEntryProgramName(const std::string& contents)
{
    // Two layers are undone in this order: string escapes first, then quoting. Four backslashes
    // inside a quoted argument become two in execValue and one in programArgument.
    const auto exec = execValue(contents);
    return exec ? programArgument(*exec) : std::nullopt;
}

InventorySources InventorySources::system()
{
    return {
        .desktopEntryFolders = {"/usr/share/applications", "/usr/local/share/applications",
                                "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"},
        .bundleFolders = {"/Applications", "/opt"},
        .bundleDepth = 3,
        .programSearchPath = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"},
    };
}

std::optional<std::string> installedApplicationsDocument(const InventorySources& sources)
{
    std::vector<std::string> paths;
    for (const auto& folder : sources.desktopEntryFolders) {
        addDesktopEntries(folder, paths);
    }
    for (const auto& folder : sources.bundleFolders) {
        addBundles(folder, sources.bundleDepth, paths);
    }
    // Only the root needs an owner: libplist containers take over the nodes put into them. With no
    // paths the document still has an empty "_items" array, which the reader accepts as an empty
    // inventory.
    const PlistNode root(plist_new_array());
    plist_t applications = plist_new_dict();
    plist_t items = plist_new_array();
    for (const auto& path : paths) {
        plist_t item = plist_new_dict();
        plist_dict_set_item(item, "path", plist_new_string(path.c_str()));
        plist_array_append_item(items, item);
    }
    plist_dict_set_item(applications, "_items", items);
    plist_array_append_item(root.get(), applications);
    return toXml(root.get());
}

std::vector<std::string> installedAppsFromDocument(const std::optional<std::string>& document,
                                                   const InventorySources& sources)
{
    std::vector<std::string> executables;
    if (!document) {
        logMsg(LOG_ERR, "failed to exec system profiler");
        return executables;
    }
    const PlistNode root = parsePropertyList(*document);
    if (!root) {
        logMsg(LOG_ERR, "failed to serialize output from system profiler");
        return executables;
    }
    // Returns a copy of what has been gathered by then: if the third item is malformed, the
    // executables of the first two are still returned.
    auto shapeFailure = [&] {
        logMsg(LOG_ERR, "failed to extract installed items from serialized application list");
        return executables;
    };
    if (plist_get_node_type(root.get()) != PLIST_ARRAY || plist_array_get_size(root.get()) == 0) {
        return shapeFailure();
    }
    const plist_t first = plist_array_get_item(root.get(), 0);
    if (plist_get_node_type(first) != PLIST_DICT) {
        return shapeFailure();
    }
    // A dictionary without "_items" is an empty inventory and logs nothing; only an "_items" of
    // the wrong type is a shape failure. Items below follow the same rule: one without "path" is
    // skipped, one whose path is not a string ends the reading.
    const plist_t items = plist_dict_get_item(first, "_items");
    if (!items) {
        return executables;
    }
    if (plist_get_node_type(items) != PLIST_ARRAY) {
        return shapeFailure();
    }
    const uint32_t count = plist_array_get_size(items);
    for (uint32_t index = 0; index < count; ++index) {
        const plist_t item = plist_array_get_item(items, index);
        if (plist_get_node_type(item) != PLIST_DICT) {
            return shapeFailure();
        }
        const plist_t pathNode = plist_dict_get_item(item, "path");
        if (!pathNode) {
            continue;
        }
        const auto path = stringValue(pathNode);
        if (!path) {
            return shapeFailure();
        }
        // findAppBinary may name a file that does not exist, hence the check. An application
        // without a usable main executable is skipped together with whatever is nested in it.
        const auto executable = findAppBinary(*path, sources);
        if (!executable || !fileExists(*executable)) {
            continue;
        }
        executables.push_back(*executable);
        // Takes the listed path, not the executable. For a desktop entry that path is a file, so
        // the walk fails to open it and adds nothing.
        const auto nested = enumerateInternalApps(*path);
        executables.insert(executables.end(), nested.begin(), nested.end());
    }
    return executables;
}

std::vector<std::string> enumerateInstalledApps()
{
    // One set of sources serves both halves, so programs are looked up under the same settings
    // that produced the document.
    const InventorySources sources = InventorySources::system();
    return installedAppsFromDocument(installedApplicationsDocument(sources), sources);
}

std::optional<std::string> findAppBinary(const std::string& path, const InventorySources& sources)
{
    // The suffix alone decides; any other path is opened as a bundle, for which sources plays no
    // part.
    if (path.ends_with(".desktop")) {
        return desktopEntryProgram(path, sources);
    }
    const auto bundle = platform::BundleReader::open(path);
    const auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable) {
        return std::nullopt;
    }
    return resolved(*executable);
}

void pauseWalk()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<std::string> enumerateInternalApps(const std::string& bundlePath, const WalkPause& pause)
{
    std::vector<std::string> executables;
    std::size_t handled = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(bundlePath, fs::directory_options::skip_permission_denied, error);
    // Unlike addBundles, this walk goes on into each .app folder, so bundles inside nested bundles
    // are found too. The starting folder is not one of its own entries, so the outer application
    // is not repeated.
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error), ++handled) {
        // The count starts at 0 and includes entries that are passed over: a bundle of 2500
        // entries pauses before entries 0, 1024 and 2048, and even a tiny one pauses once.
        if (handled % entriesPerPause == 0) {
            pause();
        }
        // One entry's path at a time: nothing of the walk is kept but the result.
        const std::string fullPath = it->path().string();
        if (!fullPath.ends_with(".app")) {
            continue;
        }
        if (const auto executable = findAppBinary(fullPath); executable && fileExists(*executable)) {
            executables.push_back(*executable);
        }
    }
    return executables;
}
