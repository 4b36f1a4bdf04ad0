#pragma once
// The installed applications, for the baseline taken at first start: desktop entries of the
// system's application folders, resolved to their programs, and application bundles.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where installed applications are looked for.
struct InventorySources {
    // Folders of desktop entries (*.desktop), in order.
    std::vector<std::string> desktopEntryFolders;
    // Folders holding application bundles (folders named *.app), at most bundleDepth levels down.
    std::vector<std::string> bundleFolders;
    int bundleDepth = 3;
    // Where a desktop entry's program is looked up when its Exec names no absolute path.
    std::vector<std::string> programSearchPath;

    static InventorySources system();
};

// The inventory as a property-list document (XML): a root array whose first element is a
// dictionary whose "_items" array holds one dictionary per application, its "path" the
// bundle folder or the desktop entry file. None when the document cannot be produced.
std::optional<std::string> installedApplicationsDocument(const InventorySources& sources = InventorySources::system());

// The executables listed by such a document: each application's main executable that
// exists, followed by those of the applications nested inside it. Logs and returns what was
// gathered on a missing document ("failed to exec system profiler"), one that does not
// parse ("failed to serialize output from system profiler") or one of another shape
// ("failed to extract installed items from serialized application list").
std::vector<std::string> installedAppsFromDocument(const std::optional<std::string>& document,
                                                   const InventorySources& sources = InventorySources::system());

// installedAppsFromDocument(installedApplicationsDocument()).
std::vector<std::string> enumerateInstalledApps();

// The program of an application: a bundle's main executable, or the program that a desktop
// entry's Exec line starts. Symbolic links are resolved when the file exists, so the path is
// the one a running process reports. The file need not exist; callers check.
std::optional<std::string> findAppBinary(const std::string& path,
                                         const InventorySources& sources = InventorySources::system());

// The program a desktop entry's text starts: the first argument of the Exec key of its
// [Desktop Entry] group, escapes and quoting undone and field codes dropped, as written
// (not looked up). None when there is no such key or no program in it.
std::optional<std::string> desktopEntryProgramName(const std::string& contents);

// Pauses the walk of a large bundle (the thread sleeps 0.05 s) before every 1024th entry.
using WalkPause = std::function<void()>;
void pauseWalk();

// The existing executables of the applications nested at any depth in the bundle folder.
std::vector<std::string> enumerateInternalApps(const std::string& bundlePath, const WalkPause& pause = pauseWalk);
