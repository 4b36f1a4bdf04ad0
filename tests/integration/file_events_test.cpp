// The live file-event source against the real kernel, as root, in a private mount namespace
// so that the filesystems mounted here vanish with the test process.
#include "Platform/FileEvents.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/ProcessState.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::FileEvent;
using platform::FileEventKind;
using platform::FileEvents;

namespace {

// Lines that the source logs go to stderr as well, so the overflow notice can be counted.
[[maybe_unused]] const int mirrorLog = setenv("TIDEWALL_LOG_STDERR", "1", 1);

// Runs work in a grandchild and waits for it: the source skips its own process and its
// direct children, so anything that should be seen must come from one generation further.
pid_t runInGrandchild(const std::function<void()>& work)
{
    int report[2];
    if (pipe(report) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            work();
            _exit(0);
        }
        (void)!write(report[1], &grandchild, sizeof grandchild);
        int status = 0;
        waitpid(grandchild, &status, 0);
        _exit(0);
    }
    pid_t grandchild = -1;
    (void)!read(report[0], &grandchild, sizeof grandchild);
    close(report[0]);
    close(report[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return grandchild;
}

void writeFile(const std::string& path, const std::string& contents)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, contents.data(), contents.size());
        close(fd);
    }
}

bool hasEvent(const std::vector<FileEvent>& events, FileEventKind kind, const std::string& path)
{
    return std::any_of(events.begin(), events.end(),
        [&](const FileEvent& event) { return event.kind == kind && event.path == path; });
}

// Reads until the wanted event shows up, or gives up after a few seconds; keeps all events.
bool readUntil(FileEvents& source, std::vector<FileEvent>& events, FileEventKind kind, const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hasEvent(events, kind, path)) {
        if (std::chrono::steady_clock::now() > deadline || !source.read(events, 100)) {
            return false;
        }
    }
    return true;
}

bool readUntilDropped(FileEvents& source, std::vector<FileEvent>& events)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::none_of(events.begin(), events.end(),
        [](const FileEvent& event) { return event.kind == FileEventKind::eventsDropped; })) {
        if (std::chrono::steady_clock::now() > deadline || !source.read(events, 100)) {
            return false;
        }
    }
    return true;
}

class FileEventsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(geteuid(), 0u) << "the live source needs root";
        ASSERT_TRUE(enterPrivateMountNamespace());
    }

    void SetUp() override
    {
        // A filesystem of its own keeps the test's files apart from the machine's traffic.
        ASSERT_TRUE(mountTmpfs(scratch.path(), "size=64m"));
        ASSERT_TRUE(source.open());
    }

    void TearDown() override { umount2(scratch.path().c_str(), MNT_DETACH); }

    std::string at(const std::string& name) const { return scratch.path() + "/" + name; }

    TempDirectory scratch;
    FileEvents source;
    std::vector<FileEvent> events;
};

TEST_F(FileEventsTest, ReportsWritesAndRenamesWithTheWriterAndTheDestination)
{
    ASSERT_TRUE(source.watchesRenames()) << "this kernel reports renames; the source should use them";
    writeFile(at("draft.txt"), "written before, by the source's own process");
    const pid_t writer = runInGrandchild([&] {
        writeFile(at("notes.txt"), "some text");
        rename(at("draft.txt").c_str(), at("final.txt").c_str());
    });

    ASSERT_TRUE(readUntil(source, events, FileEventKind::rename, at("final.txt")));
    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("notes.txt")));
    for (const FileEvent& event : events) {
        if (event.path.starts_with(scratch.path())) {
            EXPECT_EQ(event.pid, writer) << event.path;
            EXPECT_NE(event.path, at("draft.txt")) << "a rename is reported by its destination";
        }
    }
}

TEST_F(FileEventsTest, SkipsItsOwnProcessItsChildrenAndFilesAlreadyDeleted)
{
    writeFile(at("own.txt"), "written by the source's process");
    // A helper is recognised while it is there to be asked about: running, or not yet reaped.
    const pid_t child = fork();
    if (child == 0) {
        writeFile(at("child.txt"), "written by a helper child");
        _exit(0);
    }
    // Ended but not reaped, so its write comes before the marker's.
    ASSERT_TRUE(waitForProcessState(child, 'Z'));
    runInGrandchild([&] {
        const int fd = open(at("gone.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        unlink(at("gone.txt").c_str());
        (void)!write(fd, "x", 1);
        close(fd);
        writeFile(at("marker.txt"), "seen");
    });

    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("marker.txt")));
    waitpid(child, nullptr, 0);
    for (const FileEvent& event : events) {
        EXPECT_NE(event.path, at("own.txt"));
        EXPECT_NE(event.path, at("child.txt"));
        EXPECT_EQ(event.path.find("gone.txt"), std::string::npos) << event.path;
    }
}

TEST_F(FileEventsTest, ASourceLimitedToAFolderReportsNothingOutsideIt)
{
    FileEvents limited(at("inside"));
    ASSERT_TRUE(limited.open());
    std::filesystem::create_directories(at("inside"));
    std::filesystem::create_directories(at("inside-not"));
    writeFile(at("outside.txt"), "x");
    runInGrandchild([&] {
        writeFile(at("inside-not/a.txt"), "x");
        rename(at("outside.txt").c_str(), at("moved.txt").c_str());
        writeFile(at("inside/last.txt"), "x");
    });
    ASSERT_TRUE(readUntil(limited, events, FileEventKind::contentModified, at("inside/last.txt")));
    for (const FileEvent& event : events) {
        EXPECT_TRUE(event.path.starts_with(at("inside/"))) << event.path;
    }
}

TEST_F(FileEventsTest, WatchesAFilesystemMountedAfterItStarted)
{
    TempDirectory later;
    ASSERT_TRUE(mountTmpfs(later.path(), "size=16m"));
    // The source learns of the mount on its next wait; a first read picks that up.
    runInGrandchild([&] { writeFile(at("nudge.txt"), "x"); });
    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("nudge.txt")));

    writeFile(later.path() + "/old.txt", "x");
    runInGrandchild([&] {
        writeFile(later.path() + "/on-usb.txt", "x");
        rename((later.path() + "/old.txt").c_str(), (later.path() + "/moved.txt").c_str());
    });
    EXPECT_TRUE(readUntil(source, events, FileEventKind::contentModified, later.path() + "/on-usb.txt"));
    EXPECT_TRUE(readUntil(source, events, FileEventKind::rename, later.path() + "/moved.txt"));

    // The notice comes again for the next change: a second mount is watched as well.
    TempDirectory second;
    ASSERT_TRUE(mountTmpfs(second.path(), "size=16m"));
    runInGrandchild([&] { writeFile(at("second-nudge.txt"), "x"); });
    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("second-nudge.txt")));
    runInGrandchild([&] { writeFile(second.path() + "/on-second-usb.txt", "x"); });
    EXPECT_TRUE(readUntil(source, events, FileEventKind::contentModified, second.path() + "/on-second-usb.txt"));
    umount2(second.path().c_str(), MNT_DETACH);
    umount2(later.path().c_str(), MNT_DETACH);
}

TEST_F(FileEventsTest, AFullKernelQueueIsReportedAsLostEventsAndLoggedOncePerBurst)
{
    // More closes than the kernel queues for one group (16384 by default), none read meanwhile;
    // distinct files, because the kernel merges repeats of one file.
    int round = 0;
    const auto flood = [&] {
        ++round;
        runInGrandchild([&] {
            char name[32];
            for (int i = 0; i < 20000; ++i) {
                std::snprintf(name, sizeof name, "f%d-%d", round, i);
                writeFile(at(name), "x");
            }
        });
    };
    testing::internal::CaptureStderr();
    flood();
    ASSERT_TRUE(readUntilDropped(source, events));
    const std::string firstBurst = testing::internal::GetCapturedStderr();
    const auto notices = [](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find("kernel queue overflow"); at != std::string::npos;
             at = text.find("kernel queue overflow", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(notices(firstBurst), 1u);

    // Once the queue has been drained, the next overflow is a new burst with its own notice.
    runInGrandchild([&] { writeFile(at("calm.txt"), "x"); });
    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("calm.txt")));
    testing::internal::CaptureStderr();
    flood();
    events.clear();
    ASSERT_TRUE(readUntilDropped(source, events));
    EXPECT_EQ(notices(testing::internal::GetCapturedStderr()), 1u);
}

} // namespace
