// The live file-event source against the real kernel, as root, in a private mount namespace
// so that the filesystems mounted here vanish with the test process; and, through the file
// monitor into the analysis, which file the content test then reads.
#include "Daemon/content/ContentVerdict.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Platform/ExecutableFile.h"
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/ProcessState.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/mount.h>
#include <optional>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::FileEvent;
using platform::FileEventKind;
using platform::FileEvents;

namespace {

// Lines that the source logs go to stderr as well, so the overflow notice can be counted.
[[maybe_unused]] const int mirrorLog = setenv("TIDEWALL_LOG_STDERR", "1", 1);

// Runs work in a grandchild and waits for it: the source skips its own process and, where it
// is told to as the daemon tells it, its direct children, so anything that should be seen
// comes from one generation further.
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

// One read, with every event the source reads unnamed named, as the file monitor names those
// it keeps; those the source leaves are dropped.
bool readNamed(FileEvents& source, std::vector<FileEvent>& events, int timeoutMs = 100)
{
    std::vector<FileEvent> batch;
    const bool read = source.read(batch, timeoutMs);
    for (FileEvent& event : batch) {
        if (source.name(event)) {
            events.push_back(std::move(event));
        }
    }
    return read;
}

// One read, keeping the facts of every event but closing their files, as the analysis does
// once it has tested them: held files would hold the source back.
bool readAndClose(FileEvents& source, std::vector<FileEvent>& events)
{
    const bool read = readNamed(source, events);
    for (FileEvent& event : events) {
        event.file.reset();
    }
    return read;
}

// Reads until the wanted event shows up, or gives up after a few seconds; keeps all events.
bool readUntil(FileEvents& source, std::vector<FileEvent>& events, FileEventKind kind, const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hasEvent(events, kind, path)) {
        if (std::chrono::steady_clock::now() > deadline || !readAndClose(source, events)) {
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
        if (std::chrono::steady_clock::now() > deadline || !readAndClose(source, events)) {
            return false;
        }
    }
    return true;
}

// What a reader running beside the test saw of each file, in order, with when each was read.
struct SeenEvent {
    FileEventKind kind;
    pid_t pid;
    bool beforeClose;
    std::chrono::steady_clock::time_point readAt;
};

class BackgroundReader {
public:
    BackgroundReader(FileEvents& source, std::set<std::string> paths)
        : thread([this, &source, paths = std::move(paths)] {
              while (!stopping) {
                  std::vector<FileEvent> batch;
                  readNamed(source, batch, 20);
                  const auto now = std::chrono::steady_clock::now();
                  for (const FileEvent& event : batch) {
                      if (paths.contains(event.path)) {
                          seen[event.path].push_back({event.kind, event.pid, event.beforeClose, now});
                      }
                  }
              }
          })
    {
    }
    // Stops reading once the reads of the last moment are in, and gives what was seen.
    std::map<std::string, std::vector<SeenEvent>> finish()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopping = true;
        thread.join();
        return seen;
    }

private:
    std::atomic<bool> stopping{false};
    std::map<std::string, std::vector<SeenEvent>> seen; // the reader's alone until it is joined
    std::thread thread;
};

std::vector<SeenEvent> ofKind(const std::vector<SeenEvent>& seen, FileEventKind kind, bool beforeClose = false)
{
    std::vector<SeenEvent> chosen;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(chosen), [&](const SeenEvent& event) {
        return event.kind == kind && event.beforeClose == beforeClose;
    });
    return chosen;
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

// The kernel names each event's writer: one still running by its pid, its start time and the
// file it runs; one that ended (and was collected) before its event was read as ended, with no
// start time, so that it can be matched to no process that holds its pid by then.
TEST_F(FileEventsTest, EachEventNamesItsWriterAsTheKernelDoes)
{
    ASSERT_TRUE(source.namesWriters()) << "this kernel gives pidfds with its events";
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t live = fork();
    if (live == 0) {
        close(gate[1]);
        writeFile(at("live.txt"), "written by a writer that goes on");
        char byte;
        (void)!read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    const pid_t ended = runInGrandchild([&] { writeFile(at("ended.txt"), "written by a writer that ends"); });

    const bool read = readUntil(source, events, FileEventKind::contentModified, at("live.txt")) &&
                      readUntil(source, events, FileEventKind::contentModified, at("ended.txt"));
    const platform::ProcessIdentity liveIdentity = platform::identifyProcess(live);
    const auto liveExecutable = platform::identityOfExecutable(live);
    close(gate[1]);
    waitpid(live, nullptr, 0);
    ASSERT_TRUE(read);
    for (const FileEvent& event : events) {
        if (event.path == at("live.txt")) {
            EXPECT_TRUE(event.writer.isNamedByKernel);
            EXPECT_FALSE(event.writer.hasEnded);
            EXPECT_EQ(event.writer.process, liveIdentity);
            ASSERT_TRUE(event.writer.executable && liveExecutable);
            EXPECT_TRUE(event.writer.executable->isSameFile(*liveExecutable));
        } else if (event.path == at("ended.txt")) {
            EXPECT_TRUE(event.writer.isNamedByKernel);
            EXPECT_TRUE(event.writer.hasEnded);
            EXPECT_EQ(event.writer.process, (platform::ProcessIdentity{ended, std::nullopt}));
            EXPECT_FALSE(event.writer.executable);
        }
    }
}

TEST_F(FileEventsTest, SkipsItsOwnProcessAndFilesAlreadyDeleted)
{
    writeFile(at("own.txt"), "written by the source's process");
    runInGrandchild([&] {
        const int fd = open(at("gone.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        unlink(at("gone.txt").c_str());
        (void)!write(fd, "x", 1);
        close(fd);
        writeFile(at("marker.txt"), "seen");
    });

    ASSERT_TRUE(readUntil(source, events, FileEventKind::contentModified, at("marker.txt")));
    for (const FileEvent& event : events) {
        EXPECT_NE(event.path, at("own.txt"));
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

// More closes than the kernel queues for one group by default (16384), none read meanwhile;
// distinct files, because the kernel merges repeats of one file.
void flood(const std::string& folder, int round)
{
    runInGrandchild([&] {
        char name[32];
        for (int i = 0; i < 20000; ++i) {
            std::snprintf(name, sizeof name, "/f%d-%d", round, i);
            writeFile(folder + name, "x");
        }
    });
}

// Writes and renames are read unnamed, with their writer: a rename not even with its file, a
// write with its file but no path. Named for another user's files only, neither is kept and
// nothing stays open; named without that, both come with their path, and the rename with its file.
TEST_F(FileEventsTest, EventsComeUnnamedAndOnlyThoseNamedAreLookedAt)
{
    writeFile(at("draft.txt"), "x");
    writeFile(at("draft2.txt"), "x");
    const auto writes = [&](const std::string& written, const std::string& from, const std::string& to) {
        return runInGrandchild([&] {
            writeFile(at(written), "x");
            rename(at(from).c_str(), at(to).c_str());
        });
    };
    const auto unnamedOf = [&](pid_t writer) {
        std::vector<FileEvent> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::vector<FileEvent> batch;
            EXPECT_TRUE(source.read(batch, 100));
            for (FileEvent& event : batch) {
                if (event.pid == writer) {
                    EXPECT_TRUE(event.unnamed);
                    EXPECT_TRUE(event.path.empty());
                    EXPECT_EQ(event.writer.process.pid, writer);
                    EXPECT_EQ(static_cast<bool>(event.file), event.kind == FileEventKind::contentModified);
                    got.push_back(std::move(event));
                }
            }
        }
        std::sort(got.begin(), got.end(), [](const FileEvent& a, const FileEvent& b) { return a.kind < b.kind; });
        return got;
    };

    std::vector<FileEvent> left = unnamedOf(writes("refused.txt", "draft.txt", "renamed.txt"));
    ASSERT_EQ(left.size(), 2u);
    for (FileEvent& event : left) {
        EXPECT_FALSE(source.name(event, getuid() + 1)) << static_cast<int>(event.kind);
    }
    left.clear();
    EXPECT_EQ(source.openFiles().held(), 0u);

    std::vector<FileEvent> kept = unnamedOf(writes("admitted.txt", "draft2.txt", "renamed2.txt"));
    ASSERT_EQ(kept.size(), 2u);
    for (FileEvent& event : kept) {
        EXPECT_TRUE(source.name(event));
        EXPECT_FALSE(event.unnamed);
        EXPECT_TRUE(event.file);
    }
    EXPECT_EQ(kept[0].kind, FileEventKind::rename);
    EXPECT_EQ(kept[0].path, at("renamed2.txt"));
    EXPECT_EQ(kept[1].kind, FileEventKind::contentModified);
    EXPECT_EQ(kept[1].path, at("admitted.txt"));
}

TEST_F(FileEventsTest, ABurstLargerThanTheKernelsDefaultQueueIsDeliveredWhole)
{
    flood(scratch.path(), 1);
    runInGrandchild([&] { writeFile(at("last.txt"), "x"); });
    std::size_t floodEvents = 0;
    bool lastSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!lastSeen && std::chrono::steady_clock::now() < deadline) {
        events.clear();
        ASSERT_TRUE(readAndClose(source, events));
        for (const FileEvent& event : events) {
            ASSERT_NE(event.kind, FileEventKind::eventsDropped);
            floodEvents += event.path.starts_with(scratch.path() + "/f1-");
            lastSeen = lastSeen || event.path == at("last.txt");
        }
    }
    EXPECT_TRUE(lastSeen);
    EXPECT_EQ(floodEvents, 20000u);
}

TEST_F(FileEventsTest, AFullKernelQueueIsReportedAsLostEventsAndLoggedOncePerBurst)
{
    FileEvents bounded({}, platform::EventFileBudget::defaultLimit(), platform::KernelQueue::bounded);
    ASSERT_TRUE(bounded.open());
    int round = 0;
    testing::internal::CaptureStderr();
    flood(scratch.path(), ++round);
    ASSERT_TRUE(readUntilDropped(bounded, events));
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
    ASSERT_TRUE(readUntil(bounded, events, FileEventKind::contentModified, at("calm.txt")));
    testing::internal::CaptureStderr();
    flood(scratch.path(), ++round);
    events.clear();
    ASSERT_TRUE(readUntilDropped(bounded, events));
    EXPECT_EQ(notices(testing::internal::GetCapturedStderr()), 1u);
}

} // namespace

namespace {

const std::string letter = [] {
    std::string text;
    while (text.size() < 256 * 1024) {
        text += "paragraph " + std::to_string(text.size()) + " of a letter worth keeping\n";
    }
    return text;
}();
const std::string cipherText = randomBytes(256 * 1024, 20);

// The live source, the file monitor and the analysis's content test, with the writer known to
// the process table. Events the monitor queues are kept; the test runs the analysis on them.
class ClosedFileTest : public FileEventsTest {
protected:
    void SetUp() override
    {
        FileEventsTest::SetUp();
        services.processMonitor = std::make_shared<ProcMonitor>([](const platform::ExecutableFile& file) {
            auto binary = std::make_shared<Binary>();
            binary->path = file.path();
            return binary;
        });
        services.consoleUserName->store(std::make_shared<const std::string>("alice"));
        monitor = std::make_unique<FSMonitor>(std::make_unique<Queue>(
                                                  [this](const EventPtr& event) {
                                                      std::lock_guard guard(lock);
                                                      queued.push_back(event);
                                                      return false;
                                                  },
                                                  [](const EventPtr&) {}, services),
            false, services);
    }

    void TearDown() override
    {
        monitor.reset();
        queued.clear();
        FileEventsTest::TearDown();
    }

    ProcessPtr announce(pid_t pid)
    {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->path = "/usr/local/bin/writer";
        services.processMonitor->publishProcess(process);
        return process;
    }

    // Reads until an event of the kind from the writer turns up that satisfies wanted; takes
    // it out, file and all, and closes the others' files.
    std::optional<FileEvent> take(FileEventKind kind, pid_t writer, const std::function<bool(const FileEvent&)>& wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<FileEvent> batch;
            readNamed(source, batch);
            for (FileEvent& event : batch) {
                if (event.kind == kind && event.pid == writer && wanted(event)) {
                    return std::move(event);
                }
            }
        }
        return std::nullopt;
    }

    // The event through the monitor, as the analysis's queue receives it.
    EventPtr throughTheMonitor(FileEvent event)
    {
        monitor->handleFileEvent(std::move(event));
        EventPtr received;
        eventually([&] {
            std::lock_guard guard(lock);
            received = queued.empty() ? nullptr : queued.back();
            return received != nullptr;
        }, std::chrono::seconds(5));
        return received;
    }

    DaemonServices services;
    std::unique_ptr<FSMonitor> monitor;
    std::mutex lock;
    std::vector<EventPtr> queued;
};

struct SwapCase {
    const char* name;
    FileEventKind kind;
    bool closedFileEncrypted; // the file the name is swapped to holds the other kind of contents
};

// Read and named as the daemon reads: what the daemon's own helpers write (a child of its
// process, ended but not reaped yet) never reaches the queue; what a process further down writes does.
TEST_F(ClosedFileTest, WritesOfTheDaemonsOwnHelpersAreDropped)
{
    const pid_t child = fork();
    if (child == 0) {
        writeFile(at("helper.txt"), "written by a helper child");
        _exit(0);
    }
    // Ended but not reaped, so its write comes before the marker's and it is still a helper.
    ASSERT_TRUE(waitForProcessState(child, 'Z'));
    runInGrandchild([&] { writeFile(at("marker.txt"), "seen"); });
    const auto queuedPaths = [&] {
        std::lock_guard guard(lock);
        std::set<std::string> paths;
        for (const EventPtr& event : queued) {
            paths.insert(event->filePath);
        }
        return paths;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!queuedPaths().contains(at("marker.txt")) && std::chrono::steady_clock::now() < deadline) {
        std::vector<FileEvent> batch;
        ASSERT_TRUE(source.read(batch, 100));
        monitor->handleFileEvents(batch, std::chrono::steady_clock::now(), &source);
    }
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(queuedPaths().contains(at("marker.txt")));
    EXPECT_FALSE(queuedPaths().contains(at("helper.txt")));
}

class SymlinkSwap : public ClosedFileTest, public testing::WithParamInterface<SwapCase> {};

// Between the close (or the rename) and the test, the writer swaps the name for a symbolic
// link to a file only root may read: the verdict is still that of the file that was written,
// so the daemon cannot be made to judge, and so reveal, another file.
TEST_P(SymlinkSwap, TheContentTestReadsTheFileThatWasWrittenNotWhatItsNameLeadsTo)
{
    const SwapCase& c = GetParam();
    writeFile(at("cipher"), cipherText);
    writeFile(at("letter"), letter);
    ASSERT_TRUE(isEncrypted(at("cipher")) && !isEncrypted(at("letter"))) << "the two contents are told apart";
    const std::string secret = at("secret");
    writeFile(secret, c.closedFileEncrypted ? letter : cipherText);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string& written = c.closedFileEncrypted ? cipherText : letter;

    const pid_t writer = runInGrandchild([&] {
        if (c.kind == FileEventKind::rename) {
            writeFile(at("doc.tmp"), written);
            rename(at("doc.tmp").c_str(), at("doc").c_str());
        } else {
            writeFile(at("doc"), written);
        }
    });
    const ProcessPtr process = announce(writer);
    std::optional<FileEvent> event = take(c.kind, writer, [&](const FileEvent& e) { return e.path == at("doc"); });
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->file);

    // The swap, after the event was read and before the analysis tests the file.
    ASSERT_EQ(rename(at("doc").c_str(), at("doc.orig").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), at("doc").c_str()), 0);

    const EventPtr queuedEvent = throughTheMonitor(std::move(*event));
    ASSERT_TRUE(queuedEvent);
    monitor->eventQueue->processEvent(queuedEvent);
    EXPECT_EQ(process->encryptedFilePaths(),
        c.closedFileEncrypted ? std::vector<std::string>{at("doc")} : std::vector<std::string>{});
    EXPECT_FALSE(queuedEvent->file) << "closed once tested";
}

INSTANTIATE_TEST_SUITE_P(Cases, SymlinkSwap,
    testing::Values(SwapCase{"plainLetterSwappedForASecret", FileEventKind::contentModified, false},
                    SwapCase{"encryptedFileSwappedForAPlainOne", FileEventKind::contentModified, true},
                    SwapCase{"renamedLetterSwappedForASecret", FileEventKind::rename, false},
                    SwapCase{"renamedEncryptedFileSwappedForAPlainOne", FileEventKind::rename, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class PathBeyondTheKernelsLimit : public ClosedFileTest, public testing::WithParamInterface<FileEventKind> {};

// A file deeper than the 4096 bytes the kernel spells a path out to has no path, but it is
// still tested and counted against its writer, under its identity.
TEST_P(PathBeyondTheKernelsLimit, IsStillTestedAndCountedAgainstItsWriter)
{
    const FileEventKind kind = GetParam();
    const std::string folder(200, 'd');
    const int depth = 22; // 22 × 201 bytes: beyond 4096
    const pid_t writer = runInGrandchild([&] {
        if (chdir(scratch.path().c_str()) != 0) {
            _exit(1);
        }
        for (int level = 0; level < depth; ++level) {
            if ((mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || chdir(folder.c_str()) != 0) {
                _exit(1);
            }
        }
        if (kind == FileEventKind::rename) {
            writeFile("deep.tmp", cipherText);
            rename("deep.tmp", "deep.doc");
        } else {
            writeFile("deep.doc", cipherText);
        }
    });
    // The file's identity, reached folder by folder from the test's side.
    int folderFd = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && folderFd >= 0; ++level) {
        const int next = openat(folderFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folderFd);
        folderFd = next;
    }
    struct stat deep {};
    ASSERT_EQ(fstatat(folderFd, "deep.doc", &deep, 0), 0);
    close(folderFd);
    const std::string identity = "(device " + std::to_string(major(deep.st_dev)) + ":" +
                                 std::to_string(minor(deep.st_dev)) + ", inode " + std::to_string(deep.st_ino) + ")";

    const ProcessPtr process = announce(writer);
    std::optional<FileEvent> event = take(kind, writer, [](const FileEvent& e) { return e.path.empty(); });
    ASSERT_TRUE(event) << "not dropped for want of a path";
    ASSERT_TRUE(event->file);
    const EventPtr queuedEvent = throughTheMonitor(std::move(*event));
    ASSERT_TRUE(queuedEvent);
    EXPECT_EQ(queuedEvent->filePath, identity);
    monitor->eventQueue->processEvent(queuedEvent);
    EXPECT_EQ(process->encryptedFilePaths(), std::vector<std::string>{identity});
}

INSTANTIATE_TEST_SUITE_P(Kinds, PathBeyondTheKernelsLimit,
    testing::Values(FileEventKind::contentModified, FileEventKind::rename),
    [](const auto& testCase) { return testCase.param == FileEventKind::rename ? std::string("rename") : std::string("close"); });

// A file still open after its first write is told of at once and tested a moment later while
// it is still open; its further writes are quiet until it is closed, and the next writing of
// it is heard again. One written and closed at once is tested at its close only.
TEST_F(FileEventsTest, AFileKeptOpenIsToldOfAtItsFirstWriteAndTestedBeforeItIsClosed)
{
    BackgroundReader reader(source, {at("held.txt"), at("quick.txt")});
    const pid_t writer = runInGrandchild([&] {
        for (int session = 0; session < 2; ++session) {
            const int fd = open(at("held.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            // Writes go on for a while: those made before the previous close is read are quiet.
            for (int i = 0; i < (session == 0 ? 40 : 150); ++i) {
                (void)!write(fd, "0123456789", 10);
                usleep(10000);
            }
            // Long enough for its test to come first on a loaded machine.
            usleep(session == 0 ? 3000000 : 2000000);
            close(fd);
        }
        const int fd = open(at("quick.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        for (int i = 0; i < 40; ++i) {
            (void)!write(fd, "0123456789", 10);
        }
        close(fd);
    });
    auto all = reader.finish();
    const std::vector<SeenEvent>& seen = all[at("held.txt")];
    const std::vector<SeenEvent>& quickly = all[at("quick.txt")];

    // In order: told, tested while open, closed; the same for the second writing.
    std::vector<std::pair<FileEventKind, bool>> order;
    for (const SeenEvent& event : seen) {
        order.emplace_back(event.kind, event.beforeClose);
        EXPECT_EQ(event.pid, writer);
    }
    const std::vector<std::pair<FileEventKind, bool>> expected = {
        {FileEventKind::modifying, false}, {FileEventKind::contentModified, true}, {FileEventKind::contentModified, false},
        {FileEventKind::modifying, false}, {FileEventKind::contentModified, true}, {FileEventKind::contentModified, false},
    };
    EXPECT_EQ(order, expected);
    if (seen.size() == expected.size()) {
        EXPECT_GE(seen[1].readAt - seen[0].readAt, FileEvents::modificationTestDelay / 2) << "not tested at once";
    }
    EXPECT_TRUE(ofKind(quickly, FileEventKind::contentModified, true).empty()) << "closed before its test was due";
    EXPECT_EQ(ofKind(quickly, FileEventKind::contentModified).size(), 1u);
}

// Written through a shared mapping after its descriptor was closed, a file changes with no
// write the kernel tells of: it is tested again while its writer maps it, and at its unmapping.
TEST_F(FileEventsTest, AFileMappedForWritingIsTestedAgainWhileItIsMapped)
{
    BackgroundReader reader(source, {at("mapped.bin")});
    runInGrandchild([&] {
        const int fd = open(at("mapped.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A trailer written past the end: a truncation alone is no event with a descriptor.
        if (fd < 0 || pwrite(fd, "trailer of bytes", 16, 4096) != 16) {
            _exit(1);
        }
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            _exit(1);
        }
        usleep(300000);
        memset(map, 'x', 4096);
        // Mapped for long enough that a loaded machine still tests it twice meanwhile.
        usleep(6000000);
        munmap(map, 4096);
    });
    auto all = reader.finish();
    const std::vector<SeenEvent>& seen = all[at("mapped.bin")];

    ASSERT_EQ(ofKind(seen, FileEventKind::modifying).size(), 1u) << "the trailer is its first write";
    const std::vector<SeenEvent> tests = ofKind(seen, FileEventKind::contentModified, true);
    ASSERT_GE(tests.size(), 2u) << "tested when due, and again while still mapped";
    // Due a retest's wait after the first was emitted, which the reader may have seen late.
    EXPECT_GE(tests[1].readAt - tests[0].readAt, FileEvents::mappedRetests.front() / 2);
    ASSERT_EQ(ofKind(seen, FileEventKind::contentModified).size(), 1u) << "closed at its unmapping";
    EXPECT_EQ(seen.back().kind, FileEventKind::contentModified);
    EXPECT_FALSE(seen.back().beforeClose);
}

// Events whose files are held (queued for long, say) never hold more files open than the
// budget; the rest wait in the kernel's queue and come, none lost, once files are closed.
TEST_F(FileEventsTest, HeldEventFilesStayWithinTheirBudgetAndNoEventIsLost)
{
    constexpr std::size_t limit = 8;
    constexpr int files = 40;
    FileEvents bounded(scratch.path(), limit);
    ASSERT_TRUE(bounded.open());
    runInGrandchild([&] {
        for (int i = 0; i < files; ++i) {
            writeFile(at("held" + std::to_string(i)), "x");
        }
    });

    std::vector<FileEvent> held;
    for (int read = 0; read < 20; ++read) {
        ASSERT_TRUE(bounded.read(held, 50));
        EXPECT_LE(bounded.openFiles().held(), limit);
    }
    EXPECT_EQ(held.size(), limit) << "reads stop while the budget is used up";
    EXPECT_EQ(bounded.openFiles().held(), limit);

    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < files && std::chrono::steady_clock::now() < deadline) {
        for (FileEvent& event : held) {
            EXPECT_NE(event.kind, FileEventKind::eventsDropped);
            if (bounded.name(event)) { // the machine's other files are read too, and left here
                seen.insert(event.path);
            }
        }
        held.clear(); // closes their files
        EXPECT_EQ(bounded.openFiles().held(), 0u);
        ASSERT_TRUE(bounded.read(held, 100));
        EXPECT_LE(bounded.openFiles().held(), limit);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(files));
}

} // namespace
