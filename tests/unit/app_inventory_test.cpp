/*
 * Stages real files in a temporary directory and checks which executable paths the inventory code
 * derives from them. findAppBinary maps one desktop entry or bundle to its program.
 * installedApplicationsDocument turns a whole staged system into property list text, which
 * installedAppsFromDocument reads back into an ordered list of paths. enumerateInternalApps walks
 * the inside of a single bundle and calls back as it goes. Results are compared as full paths, so
 * the files have to be in place before a lookup runs.
 */
#include "Daemon/AppInventory.h"
#include "Shared/PropertyList.h"
#include "tests/support/BundleFixture.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Initialising this constant runs setenv before main, so the log messages that ParseFailures looks
// for reach stderr. The last argument 1 replaces a value already present in the environment.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::string executable(const TempDirectory& dir, const std::string& relativePath)
{
    // The script's content is irrelevant, as no test runs it. Mode bits are set afterwards because
    // a newly written file normally has no execute permission.
    const std::string path = dir.write(relativePath, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
    return path;
}

// With withExecutable false the Info.plist still names a main executable, but no such file is
// created. That separates "the bundle names a program" from "the program exists", which
// findAppBinary and the inventory treat differently.
void bundle(const TempDirectory& dir, const std::string& relativePath, const std::string& name, bool withExecutable = true)
{
    writeInfoPlist(dir.path() + "/" + relativePath, {{"CFBundleExecutable", name}, {"CFBundleIdentifier", "com.example." + name}});
    if (withExecutable) {
        executable(dir, relativePath + "/Contents/MacOS/" + name);
    }
}

// A staged system: desktop entries, programs on a search path, and bundles.
struct StagedSystem {
    // The paths in sources point into this directory, so the two belong together in one object.
    TempDirectory dir;
    InventorySources sources;

    StagedSystem()
    {
        sources.desktopEntryFolders = {dir.path() + "/applications"};
        // missing-folder is never created: an absent bundle folder must not stop the others from
        // being listed.
        sources.bundleFolders = {dir.path() + "/Applications", dir.path() + "/missing-folder"};
        // The constructor creates neither folder. In the inventory test only bin comes to exist,
        // so the search also has to get past an absent usr/bin.
        sources.programSearchPath = {dir.path() + "/usr/bin", dir.path() + "/bin"};
    }
    std::string path(const std::string& relativePath) const { return dir.path() + "/" + relativePath; }
    // Writes into the one folder that desktopEntryFolders names, so the entry is seen both by a
    // direct findAppBinary call and by a full listing.
    std::string entry(const std::string& name, const std::string& contents) const
    {
        return dir.write("applications/" + name, contents);
    }
};

TEST(FindAppBinary, DesktopEntryPrograms)
{
    StagedSystem system;
    const std::string spaced = executable(system.dir, "opt/My Tools/bin/my tool");
    const std::string onPath = executable(system.dir, "bin/viewer");
    executable(system.dir, "opt/real/editor");
    // create_symlink does not make parent folders, so usr/bin has to exist first. The link's name
    // is what the search finds, while the expected result is its target under opt/real.
    std::filesystem::create_directories(system.path("usr/bin"));
    std::filesystem::create_symlink(system.path("opt/real/editor"), system.path("usr/bin/editor"));
    struct Case {
        const char* name;
        std::string contents;
        // nullopt means that no program can be named at all; a path here need not exist on disk.
        std::optional<std::string> program;
    };
    // A bare name is looked up on the search path: "viewer %f" loses its field code and viewer is
    // found in bin. "bin/viewer" contains a slash without being absolute, so it gives nothing even
    // though that file is staged. In the main group case /wrong stands both in an earlier group
    // and under a localised key, so neither may be taken for Exec.
    const Case cases[] = {
        {"quoted program with field codes",
         "[Desktop Entry]\nType=Application\nExec=\"" + spaced + "\" --new-window %U\n", spaced},
        {"found on the search path", "[Desktop Entry]\nExec=viewer %f\n", onPath},
        {"link resolved to the file a process reports", "[Desktop Entry]\nExec = editor\n", system.path("opt/real/editor")},
        {"only the main group counts",
         "[Desktop Action other]\nExec=/wrong\n[Desktop Entry]\nName=Viewer\nExec[de]=/wrong\nExec=" + onPath + "\n", onPath},
        {"a leading field code is no program", "[Desktop Entry]\nExec=%U " + onPath + "\n", onPath},
        {"absolute program that does not exist is still named", "[Desktop Entry]\nExec=/nonexistent/prog %u\n",
         "/nonexistent/prog"},
        {"not on the search path", "[Desktop Entry]\nExec=no-such-program\n", std::nullopt},
        {"relative path", "[Desktop Entry]\nExec=bin/viewer\n", std::nullopt},
        {"no Exec", "[Desktop Entry]\nType=Link\nURL=https://example.org\n", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The running index gives each case its own file, case0.desktop, case1.desktop and so on.
        const std::string entry = system.entry("case" + std::to_string(index++) + ".desktop", c.contents);
        EXPECT_EQ(findAppBinary(entry, system.sources), c.program) << c.name;
    }
}

TEST(FindAppBinary, BundleMainExecutable)
{
    StagedSystem system;
    bundle(system.dir, "Applications/Tool.app", "Tool");
    bundle(system.dir, "Applications/NoExecutable.app", "Gone", false);
    // Without CFBundleExecutable there is no name to build a path from, so the folder name Unnamed
    // is not used as a fallback.
    writeInfoPlist(system.path("Applications/Unnamed.app"), {{"CFBundleIdentifier", "com.example.unnamed"}});
    // A regular file with the .app suffix: the suffix alone does not make a bundle.
    system.dir.write("Applications/Plain.app", "not a folder");
    // No sources are passed, because a bundle's executable is found relative to the bundle itself.
    EXPECT_EQ(findAppBinary(system.path("Applications/Tool.app")), system.path("Applications/Tool.app/Contents/MacOS/Tool"));
    // Named but missing: callers check that the file exists.
    EXPECT_EQ(findAppBinary(system.path("Applications/NoExecutable.app")),
              system.path("Applications/NoExecutable.app/Contents/MacOS/Gone"));
    EXPECT_EQ(findAppBinary(system.path("Applications/Unnamed.app")), std::nullopt);
    EXPECT_EQ(findAppBinary(system.path("Applications/Plain.app")), std::nullopt);
}

// ElementsAre checks order and count together: the desktop entry's program comes first, then each
// bundle directly followed by the bundles inside it. Whatever is staged but absent from the
// expected list must have been left out.
TEST(Inventory, ListsEachProgramThenWhatIsNestedInIt)
{
    StagedSystem system;
    const std::string viewer = executable(system.dir, "bin/viewer");
    system.entry("b-viewer.desktop", "[Desktop Entry]\nExec=viewer %F\n");
    // findAppBinary would still name this path, but the listing drops it because no file is there.
    system.entry("a-missing.desktop", "[Desktop Entry]\nExec=/nonexistent/prog\n");
    // Holds a usable entry, but the name does not end in .desktop. The viewer must appear once in
    // the result.
    system.entry("notes.txt", "[Desktop Entry]\nExec=viewer\n");
    bundle(system.dir, "Applications/Outer.app", "Outer");
    bundle(system.dir, "Applications/Outer.app/Contents/Helpers/Inner.app", "Inner");
    bundle(system.dir, "Applications/Outer.app/Contents/Helpers/Inner.app/Contents/Deeper.app", "Deeper");
    system.dir.write("Applications/Outer.app/Contents/Plain.app", "a file, not a bundle");
    bundle(system.dir, "Applications/Outer.app/Contents/Empty.app", "Nothing", false);
    // The main executable is missing, so Broken is dropped, and Nested goes with it although its
    // own executable exists: the search does not descend into a bundle that was not listed.
    bundle(system.dir, "Applications/Broken.app", "Broken", false);
    bundle(system.dir, "Applications/Broken.app/Contents/Nested.app", "Nested");
    // Two folders below the bundle folder is still found, while TooDeep.app on the next line lies
    // three folders down and is not.
    bundle(system.dir, "Applications/Vendor/Suite/Deep.app", "Deep");
    bundle(system.dir, "Applications/a/b/c/TooDeep.app", "TooDeep");

    const auto document = installedApplicationsDocument(system.sources);
    // Stops the test here if no document was produced, as the comparison below would then say
    // nothing about the listing.
    ASSERT_TRUE(document);
    EXPECT_THAT(installedAppsFromDocument(document, system.sources),
                ElementsAre(viewer, system.path("Applications/Outer.app/Contents/MacOS/Outer"),
                            system.path("Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner"),
                            system.path("Applications/Outer.app/Contents/Helpers/Inner.app/Contents/Deeper.app/Contents/MacOS/Deeper"),
                            system.path("Applications/Vendor/Suite/Deep.app/Contents/MacOS/Deep")));
}

TEST(Inventory, ParseFailures)
{
    StagedSystem system;
    bundle(system.dir, "Applications/Tool.app", "Tool");
    const std::string tool = system.path("Applications/Tool.app/Contents/MacOS/Tool");
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    };
    // The item gives the bundle's path, whereas the expected result is the executable inside it,
    // so reading an item includes resolving the bundle.
    const std::string toolItem = "<dict><key>path</key><string>" + system.path("Applications/Tool.app") + "</string></dict>";
    struct Case {
        const char* name;
        std::optional<std::string> document;
        std::vector<std::string> result;
        const char* message; // nullptr: nothing logged
    };
    // Failures fall into three groups with a message each: no document, text that is not a
    // property list, and a list of the wrong shape. An absent _items key or an item without a path
    // counts as normal and logs nothing. A bad item ends the reading but does not discard paths
    // collected before it.
    const Case cases[] = {
        {"no output at all", std::nullopt, {}, "failed to exec system profiler"},
        {"empty output", "", {}, "failed to serialize output from system profiler"},
        {"not a property list", "SPApplicationsDataType", {}, "failed to serialize output from system profiler"},
        {"empty root array", plist("<array/>"), {}, "failed to extract installed items from serialized application list"},
        {"root is a dictionary", plist("<dict/>"), {}, "failed to extract installed items from serialized application list"},
        {"first element not a dictionary", plist("<array><string>x</string></array>"), {},
         "failed to extract installed items from serialized application list"},
        {"_items not an array", plist("<array><dict><key>_items</key><string>x</string></dict></array>"), {},
         "failed to extract installed items from serialized application list"},
        {"bad item after a good one keeps what was collected",
         plist("<array><dict><key>_items</key><array>" + toolItem + "<string>x</string></array></dict></array>"), {tool},
         "failed to extract installed items from serialized application list"},
        {"no _items", plist("<array><dict><key>other</key><true/></dict></array>"), {}, nullptr},
        {"item without path skipped",
         plist("<array><dict><key>_items</key><array><dict/>" + toolItem + "</array></dict></array>"), {tool}, nullptr},
    };
    for (const auto& c : cases) {
        // Capturing has to start before the call and be ended in the same round, since googletest
        // allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(installedAppsFromDocument(c.document, system.sources), c.result) << c.name;
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_THAT(log, HasSubstr(c.message)) << c.name;
        } else {
            // The whole captured text must be empty, so any log line at all fails these cases.
            EXPECT_THAT(log, IsEmpty()) << c.name;
        }
    }
}

TEST(EnumerateInternalApps, PausesBeforeEvery1024thEntry)
{
    struct Case {
        int entries;
        int pauses;
    };
    // A pause comes before entries 0, 1024, 2048 and so on, counted from zero. With 1025 entries
    // that is before entries 0 and 1024, giving 2; 2048 entries also give 2, because the last one
    // has index 2047.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{2048, 2}}) {
        // A fresh directory per case keeps entries from adding up across cases.
        TempDirectory dir;
        // Contents and Contents/Files are two of the entries.
        std::filesystem::create_directories(dir.path() + "/Big.app/Contents/Files");
        // Starts at 2 for the two folders already made: for 1025 entries it writes 1023 files.
        for (int i = 2; i < c.entries; ++i) {
            dir.write("Big.app/Contents/Files/" + std::to_string(i), "");
        }
        // The two smallest cases need fewer entries than the folders above provide. Removing Files
        // leaves Contents as the single entry, and removing Contents leaves none, since Big.app
        // itself is not counted.
        if (c.entries == 1) {
            std::filesystem::remove(dir.path() + "/Big.app/Contents/Files");
        } else if (c.entries == 0) {
            std::filesystem::remove_all(dir.path() + "/Big.app/Contents");
        }
        int pauses = 0;
        EXPECT_THAT(enumerateInternalApps(dir.path() + "/Big.app", [&] { ++pauses; }), IsEmpty());
        EXPECT_EQ(pauses, c.pauses) << c.entries << " entries";
    }
}

TEST(EnumerateInternalApps, NestedBundlesAtAnyDepth)
{
    TempDirectory dir;
    bundle(dir, "Outer.app", "Outer");
    bundle(dir, "Outer.app/Contents/Helpers/Inner.app", "Inner");
    bundle(dir, "Outer.app/Contents/Helpers/Inner.app/Contents/Deeper.app", "Deeper");
    dir.write("Outer.app/Contents/Plain.app", "a file");
    bundle(dir, "Outer.app/Contents/Empty.app", "Nothing", false);
    // The outer bundle is the starting point and is not part of the result. The callback does
    // nothing because pauses are not under test here.
    std::vector<std::string> found = enumerateInternalApps(dir.path() + "/Outer.app", [] {});
    std::sort(found.begin(), found.end()); // the walk's own order is the directory's
    // After sorting, Deeper precedes Inner because "Contents/Deeper.app" sorts before
    // "Contents/MacOS", the reverse of the nesting order in the inventory listing.
    EXPECT_THAT(found, ElementsAre(dir.path() + "/Outer.app/Contents/Helpers/Inner.app/Contents/Deeper.app/Contents/MacOS/Deeper",
                                   dir.path() + "/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner"));
}

} // namespace
