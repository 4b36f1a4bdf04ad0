// The file monitor's loop over records: what reaches the analysis queue, and how the writer's
// process record is found or made.
#include "Daemon/DaemonServices.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/KfsRecords.h"
#include "Daemon/KfsEvent.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/KfsRecordWriter.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using platform::getProcessArguments;
using platform::getProcessStartTime;

namespace {

const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

struct Queued {
    std::string path;
    std::int32_t pid;
    std::uint16_t flags;
    bool operator==(const Queued&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Queued& queued)
{
    return out << "{" << queued.path << ", " << queued.pid << ", " << queued.flags << "}";
}

// A recorded record of a stream, as the monitor is handed it.
platform::FileEvent recorded(std::uint16_t type, std::int32_t pid, const std::string& path)
{
    return KfsRecords::fileEvent({type, 0, pid}, path);
}

class FSMonitorTest : public testing::Test {
protected:
    void SetUp() override
    {
        services.processMonitor = std::make_shared<ProcMonitor>([](const platform::ExecutableFile& file) {
            auto binary = std::make_shared<Binary>();
            binary->path = file.path();
            return binary;
        });
        services.consoleUserName->store(std::make_shared<const std::string>("alice"));
    }

    // A monitor whose queue keeps what its filter saw: the filter runs one event at a time in
    // arrival order, while accepted events' jobs would finish in any order.
    std::unique_ptr<FSMonitor> makeMonitor(bool wait)
    {
        auto queue = std::make_unique<Queue>(
            [this](const EventPtr& event) {
                std::lock_guard guard(lock);
                queued.push_back({event->filePath, event->process->pid, event->flags});
                processes.push_back(event->process);
                return false;
            },
            [](const EventPtr&) {}, services);
        return std::make_unique<FSMonitor>(std::move(queue), wait, services);
    }

    // Runs a recorded stream through the monitor and waits until the queue has handled it.
    std::vector<Queued> feed(const std::vector<uint8_t>& bytes, bool wait = false)
    {
        {
            std::unique_ptr<FSMonitor> monitor = makeMonitor(wait);
            KfsRecords::forEachRecord(bytes, [&](const kfs_event_a& record, const std::optional<std::string>& path) {
                monitor->handleFileEvent(KfsRecords::fileEvent(record, path));
            });
        } // the queue finishes its events before it goes
        std::lock_guard guard(lock);
        return queued;
    }

    ProcessPtr known(std::int32_t pid, const std::string& path)
    {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->path = path;
        services.processMonitor->publishProcess(process);
        return process;
    }

    std::vector<Queued> queuedOnce(std::size_t count);

    std::uint64_t counted(Counter counter) const
    {
        return services.counters->snapshot()[static_cast<std::size_t>(counter)];
    }
    // A known writer of a packaged program, which the queue's filter refuses whatever it writes.
    ProcessPtr packaged(std::int32_t pid)
    {
        ProcessPtr process = known(pid, "/usr/bin/tool");
        auto binary = std::make_shared<Binary>();
        binary->isApple = true;
        process->binary = binary;
        return process;
    }
    // A write as the live source reads it: its writer told, the file not yet named.
    static platform::FileEvent unnamedWrite(std::int32_t pid)
    {
        platform::FileEvent event{platform::FileEventKind::contentModified, pid, {}, {}, true};
        event.writer.process.pid = pid;
        return event;
    }
    // Whether the monitor drops the writer's unnamed event as refused, before anything names it.
    bool refusedAsRead(FSMonitor& monitor, std::int32_t pid)
    {
        const std::uint64_t before = counted(Counter::eventsRefusedEarly);
        monitor.handleFileEvent(unnamedWrite(pid));
        return counted(Counter::eventsRefusedEarly) > before;
    }

    DaemonServices services;
    std::mutex lock;
    std::vector<Queued> queued;
    std::vector<ProcessPtr> processes;
};

// The writer's part of the analysis filter, applied as events are read: a known, classified
// writer that the filter refuses whatever it writes has its events dropped at once, unnamed; an
// unknown or pending one, or an untrusted one, goes the whole way; a queue with a filter of its
// caller's refuses nothing early.
TEST_F(FSMonitorTest, OnlyAWriterTheFilterRefusesWhateverItWritesIsDroppedAsItIsRead)
{
    const auto withBinary = [this](std::int32_t pid, bool packaged, bool grayListed) {
        ProcessPtr process = known(pid, "/usr/bin/tool");
        auto binary = std::make_shared<Binary>();
        binary->isApple = packaged;
        binary->isGrayListed = grayListed;
        process->binary = binary;
        return process;
    };
    withBinary(101, true, false);
    withBinary(102, false, false);
    withBinary(103, true, true);
    const ProcessPtr withAncestor = withBinary(104, true, false);
    withAncestor->untrustedAncestor = withBinary(105, false, false);
    const ProcessPtr pending = known(106, "/usr/bin/tool");
    pending->beginClassification();
    // A packaged program's record left by an earlier process of this test's pid.
    const pid_t self = getpid();
    const std::optional<unsigned long long> started = getProcessStartTime(self);
    ASSERT_TRUE(started);
    withBinary(self, true, false)->startTime = *started - 1;
    FSMonitor monitor(std::make_unique<Queue>(services), false, services);
    EXPECT_TRUE(refusedAsRead(monitor, 101)) << "packaged, no untrusted ancestor";
    EXPECT_FALSE(refusedAsRead(monitor, 102)) << "unsigned";
    EXPECT_FALSE(refusedAsRead(monitor, 103)) << "graylisted";
    EXPECT_FALSE(refusedAsRead(monitor, 104)) << "run by an untrusted program";
    EXPECT_FALSE(refusedAsRead(monitor, 106)) << "still being classified";
    EXPECT_FALSE(refusedAsRead(monitor, 999)) << "unknown";
    EXPECT_FALSE(refusedAsRead(monitor, self)) << "an earlier process of the pid";
    services.consoleUserName->store(nullptr);
    EXPECT_TRUE(refusedAsRead(monitor, 102)) << "nobody at the console";
    EXPECT_FALSE(refusedAsRead(monitor, 999)) << "an unknown writer is still recorded";
    pending->endClassification();

    const std::unique_ptr<FSMonitor> ownFilter = makeMonitor(false);
    EXPECT_FALSE(refusedAsRead(*ownFilter, 101));
}

// An event dropped unnamed between two of another writer's events of one path: the second is no
// repeat of the last path the filter saw, so it is not refused as one.
TEST_F(FSMonitorTest, AnEventDroppedAsItWasReadIsNoRepeatOfTheLastPath)
{
    known(201, "/usr/local/bin/writer");
    packaged(202);
    {
        FSMonitor monitor(std::make_unique<Queue>(services), false, services);
        const auto write = [](pid_t pid, std::string path) {
            return platform::FileEvent{platform::FileEventKind::contentModified, pid, std::move(path)};
        };
        monitor.handleFileEvent(write(201, "/home/a/x.doc"));
        monitor.handleFileEvent(unnamedWrite(202));
        monitor.handleFileEvent(write(201, "/home/a/x.doc"));
        monitor.handleFileEvent(write(201, "/home/a/x.doc"));
    } // the queue finishes its events before it goes
    EXPECT_EQ(counted(Counter::eventsRefusedEarly), 1u);
    EXPECT_EQ(counted(Counter::eventsQueued), 2u);
    EXPECT_EQ(counted(Counter::eventsPassedOver), 1u) << "the repeat right after it is still passed over";
}

// A test of a file before it is closed and the test at its close are two looks at it, neither
// a repeat of the other; a repeat of the close is still one. The notice of a first write is no
// event: nothing of it is queued or counted.
TEST_F(FSMonitorTest, TestsBeforeAndAtCloseAreNoRepeatsAndANoticeIsNoEvent)
{
    known(201, "/usr/local/bin/writer");
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(false);
    const auto write = [](bool beforeClose) {
        platform::FileEvent event{platform::FileEventKind::contentModified, 201, "/home/a/x.doc"};
        event.beforeClose = beforeClose;
        return event;
    };
    monitor->handleFileEvent({platform::FileEventKind::modifying, 201, "/home/a/x.doc"});
    monitor->handleFileEvent(write(true));
    monitor->handleFileEvent(write(false));
    monitor->handleFileEvent(write(false));
    monitor->handleFileEvent(write(true)); // still mapped: looked at again
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return queued.size() >= 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(lock);
    EXPECT_EQ(queued, (std::vector<Queued>(3, {"/home/a/x.doc", 201, 4})));
    EXPECT_EQ(services.counters->snapshot()[static_cast<std::size_t>(Counter::eventsRead)], 4u);
}

// Each live event read is counted once where it stopped: refused as read, passed over by the
// monitor (a repeat, a writer that is gone), or queued and then refused or analysed; a lost-events
// report is no event read.
TEST_F(FSMonitorTest, EveryEventReadIsCountedWhereItStopped)
{
    known(301, "/usr/local/bin/writer");
    packaged(302);
    const auto counters = services.counters;
    {
        // The writer rules refuse every file here: none is a real one.
        FSMonitor monitor(std::make_unique<Queue>(services), false, services);
        const auto write = [](pid_t pid, std::string path) {
            return platform::FileEvent{platform::FileEventKind::contentModified, pid, std::move(path)};
        };
        monitor.handleFileEvent({platform::FileEventKind::eventsDropped, 0, {}});
        monitor.handleFileEvent(unnamedWrite(302));
        monitor.handleFileEvent(write(301, "/home/a/x.doc"));
        monitor.handleFileEvent(write(301, "/home/a/x.doc"));
        monitor.handleFileEvent(write(4000099, "/home/a/y.doc")); // ended unknown: still tested
    } // the queue finishes its events before it goes
    const CounterValues values = counters->snapshot();
    const auto value = [&](Counter counter) { return values[static_cast<std::size_t>(counter)]; };
    EXPECT_EQ(value(Counter::eventsLost), 1u);
    EXPECT_EQ(value(Counter::eventsRead), 4u);
    EXPECT_EQ(value(Counter::eventsRefusedEarly), 1u);
    EXPECT_EQ(value(Counter::eventsPassedOver), 1u);
    EXPECT_EQ(value(Counter::eventsQueued), 2u);
    EXPECT_EQ(value(Counter::eventsRefusedByFilter), 2u);
    EXPECT_EQ(value(Counter::queueDepth), 0u);
}

TEST_F(FSMonitorTest, QueuesWhatPassesTheFiltersWithTheWritersRecord)
{
    const ProcessPtr writer = known(4000001, "/usr/bin/writer");
    known(4000002, "/usr/bin/renamer");
    KfsRecordWriter stream;
    stream.dropped()
        .change(4000001, "/home/a/doc.txt")
        .change(4000001, "/home/a/doc.txt")
        .rename(4000002, "/home/a/tmp", "/home/a/doc.txt")
        .change(0, "/home/a/other.txt")
        .change(4000001, "/home/a/window_2.data")
        .rename(4000002, "/home/a/A", "/home/a/B");

    EXPECT_EQ(feed(stream.bytes()), (std::vector<Queued>{
                                        {"/home/a/doc.txt", 4000001, FSE_CONTENT_MODIFIED},
                                        {"/home/a/B", 4000002, FSE_RENAME},
                                    }));
    EXPECT_EQ(processes.front(), writer) << "the published record itself travels with the event";
}

TEST_F(FSMonitorTest, WithNobodyAtTheConsoleNothingIsQueuedButUnknownWritersAreStillRecorded)
{
    services.consoleUserName->store(nullptr);
    const pid_t self = getpid();
    ASSERT_EQ(services.processMonitor->findProcess(self), nullptr);

    KfsRecordWriter stream;
    stream.change(self, "/home/a/doc.txt");
    EXPECT_TRUE(feed(stream.bytes()).empty());

    const ProcessPtr recorded = services.processMonitor->findProcess(self);
    ASSERT_NE(recorded, nullptr) << "the writer was looked up and published";
    char executable[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
    EXPECT_EQ(recorded->path, executable);
}

// What the queue has seen so far, once it has seen at least count events.
std::vector<Queued> FSMonitorTest::queuedOnce(std::size_t count)
{
    eventually([&] {
        std::lock_guard guard(lock);
        return queued.size() >= count;
    });
    std::lock_guard guard(lock);
    return queued;
}

// A writer the process monitor has not announced: its event is set aside and the reader goes
// on, the events of known writers passing meanwhile; the announced record is the one used once
// it comes, and a writer never announced is looked up by itself when its wait is over.
TEST_F(FSMonitorTest, AnUnannouncedWriterIsAwaitedWithoutHoldingUpTheOthers)
{
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    known(4000001, "/usr/bin/known");
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, 4000010, "/home/a/late.doc"), readAt);
    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, 4000001, "/home/a/known.doc"), readAt);
    EXPECT_EQ(queuedOnce(1), (std::vector<Queued>{{"/home/a/known.doc", 4000001, FSE_CONTENT_MODIFIED}}));
    EXPECT_TRUE(monitor->hasAwaitedEvents());

    monitor->handOnReady(readAt + FSMonitor::processMonitorWait / 2);
    EXPECT_TRUE(monitor->hasAwaitedEvents()) << "neither announced nor past its wait";
    const ProcessPtr late = known(4000010, "/usr/bin/late");
    monitor->handOnReady(readAt + FSMonitor::processMonitorWait / 2);
    EXPECT_FALSE(monitor->hasAwaitedEvents());
    EXPECT_EQ(queuedOnce(2).back(), (Queued{"/home/a/late.doc", 4000010, FSE_CONTENT_MODIFIED}));
    EXPECT_EQ(processes.back(), late) << "the announced record travels with the event";

    // This test's own process, never announced: once the wait is over its record is made from
    // its executable and published.
    const pid_t self = getpid();
    char executable[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, self, "/home/a/self.doc"), readAt);
    // Its classification, off this thread, is awaited as any other.
    ASSERT_TRUE(eventually([&] {
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        return !monitor->hasAwaitedEvents();
    }));
    EXPECT_EQ(queuedOnce(3).back(), (Queued{"/home/a/self.doc", self, FSE_CONTENT_MODIFIED}));
    EXPECT_EQ(processes.back()->path, executable);
    EXPECT_EQ(services.processMonitor->findProcess(self), processes.back());
}

// A record left in the table by an earlier process of the writer's pid (another start time)
// is not the writer's: its event waits for the writer's own record and, none coming, is charged
// to one made from the writer itself.
TEST_F(FSMonitorTest, AnEarlierProcessOfTheWritersPidIsNotTheWriter)
{
    const pid_t self = getpid();
    const std::optional<unsigned long long> started = getProcessStartTime(self);
    ASSERT_TRUE(started);
    const ProcessPtr earlier = known(self, "/usr/bin/earlier");
    earlier->startTime = *started - 1;
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, self, "/home/a/self.doc"), readAt);
    monitor->handOnReady(readAt + FSMonitor::processMonitorWait / 2);
    EXPECT_TRUE(monitor->hasAwaitedEvents()) << "not charged to the earlier process";
    ASSERT_TRUE(eventually([&] {
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        return !monitor->hasAwaitedEvents();
    }));
    EXPECT_EQ(queuedOnce(1).back(), (Queued{"/home/a/self.doc", self, FSE_CONTENT_MODIFIED}));
    EXPECT_NE(processes.back(), earlier);
    EXPECT_EQ(processes.back()->startTime, started);
}

// The events of a writer being classified wait behind one another, however many come and
// whatever else is read meanwhile, and go on in the order they came.
TEST_F(FSMonitorTest, EventsOfAPendingWriterKeepTheirOrder)
{
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const ProcessPtr pending = known(4000020, "/usr/bin/new");
    pending->beginClassification();
    known(4000021, "/usr/bin/known");
    const auto write = [](pid_t pid, std::string path) {
        return platform::FileEvent{platform::FileEventKind::contentModified, pid, std::move(path), {}};
    };
    std::vector<platform::FileEvent> batch;
    batch.push_back(write(4000020, "/home/a/1"));
    batch.push_back(write(4000021, "/home/a/2"));
    batch.push_back(write(4000020, "/home/a/3"));
    batch.push_back(write(4000021, "/home/a/4"));
    monitor->handleFileEvents(batch);
    EXPECT_EQ(queuedOnce(2), (std::vector<Queued>{{"/home/a/2", 4000021, FSE_CONTENT_MODIFIED},
                                                  {"/home/a/4", 4000021, FSE_CONTENT_MODIFIED}}));

    // Classified now, yet a new event of it comes after the ones set aside.
    pending->endClassification();
    monitor->handleFileEvent(write(4000020, "/home/a/5"));
    EXPECT_FALSE(monitor->hasAwaitedEvents());
    const std::vector<Queued> all = queuedOnce(5);
    EXPECT_EQ(std::vector<Queued>(all.begin() + 2, all.end()),
              (std::vector<Queued>{{"/home/a/1", 4000020, FSE_CONTENT_MODIFIED},
                                   {"/home/a/3", 4000020, FSE_CONTENT_MODIFIED},
                                   {"/home/a/5", 4000020, FSE_CONTENT_MODIFIED}}));
    EXPECT_EQ(processes.back(), pending);
}

// Whether someone is at the console is a fact of the moment a write was read: an event set
// aside while nobody was there is not analysed because someone has logged in by the time its
// writer's classification ends; one read after the login is.
TEST_F(FSMonitorTest, AnEventSetAsideWhileNobodyWasAtTheConsoleIsNotAnalysedAfterALogin)
{
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const ProcessPtr pending = known(4000030, "/usr/bin/new");
    pending->beginClassification();
    const auto write = [](std::string path) {
        return platform::FileEvent{platform::FileEventKind::contentModified, 4000030, std::move(path), {}};
    };
    const auto user = services.consoleUserName->load();
    services.consoleUserName->store(nullptr);
    monitor->handleFileEvent(write("/home/a/before-login"));
    services.consoleUserName->store(user);
    monitor->handleFileEvent(write("/home/a/after-login"));
    EXPECT_TRUE(monitor->hasAwaitedEvents());

    pending->endClassification();
    monitor->handOnReady();
    EXPECT_FALSE(monitor->hasAwaitedEvents());
    EXPECT_EQ(queuedOnce(1), (std::vector<Queued>{{"/home/a/after-login", 4000030, FSE_CONTENT_MODIFIED}}));
}

// A new executable is classified off the announcing thread: its record is published at once,
// pending and trusting nothing; a write of it is set aside until the classification ends,
// never charged to another record, or goes on trusting nothing once its wait is over; and the
// process is judged by the file it ran even when it ended meanwhile.
TEST_F(FSMonitorTest, AWriteOfAProcessBeingClassifiedGoesOnWithItsOwnRecord)
{
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    services.processMonitor = std::make_shared<ProcMonitor>([gate](const platform::ExecutableFile& file) {
        gate.wait(); // a large file being read
        return Binary::init(file);
    });
    TempDirectory dir;
    const std::string program = copyOfProgram(dir, "/usr/bin/sleep", "new-program");
    const std::string digest = hashFile(program);
    auto child = std::make_unique<ChildProcess>(ProgramRun{{program, "30"}});
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually([&] { return getProcessArguments(pid) == std::vector<std::string>{program, "30"}; }));

    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->path = program;
    auto announced = std::async(std::launch::async, [&] { services.processMonitor->handleNewProcess(process); });
    EXPECT_EQ(announced.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the classification held the announcing thread";
    EXPECT_EQ(services.processMonitor->findProcess(pid), process) << "published at once";
    EXPECT_TRUE(process->isClassificationPending());
    EXPECT_FALSE(process->binary);
    child.reset(); // it ends before it is classified

    // Past its wait: handed on pending, which the log tells.
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, pid, "/home/a/early.doc"), readAt);
    EXPECT_TRUE(monitor->hasAwaitedEvents());
    testing::internal::CaptureStderr();
    monitor->handOnReady(readAt + Process::classificationWait);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("still pending"));
    EXPECT_EQ(queuedOnce(1).back().path, "/home/a/early.doc");
    EXPECT_EQ(processes.back(), process);

    monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, pid, "/home/a/doc.txt"));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !process->isClassificationPending(); }));
    monitor->handOnReady();
    EXPECT_EQ(queuedOnce(2).back().path, "/home/a/doc.txt");
    const ProcessPtr writer = processes.back();
    ASSERT_EQ(writer, process);
    ASSERT_TRUE(writer->binary) << "the write waited for the classification";
    EXPECT_EQ(writer->binary->identifier, digest);
    EXPECT_EQ(writer->binary->signingInfo.signatureStatus, signing_status::unsigned_);
}

// A writer that ended before anyone knew it, in a recorded stream and after the live wait: its
// events still go on, under one record of its pid that nothing vouches for and that is not
// published (its pid may be another's by now).
TEST_F(FSMonitorTest, AWriterThatHasExitedUnknownIsStillQueued)
{
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "live wait" : "recorded stream");
        {
            std::lock_guard guard(lock);
            queued.clear();
            processes.clear();
        }
        const pid_t child = pidOfEndedProcess();
        const std::unique_ptr<FSMonitor> monitor = makeMonitor(wait);
        const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
        monitor->handleFileEvent(recorded(FSE_CONTENT_MODIFIED, child, "/home/a/1.doc"), readAt);
        monitor->handleFileEvent(recorded(FSE_RENAME, child, "/home/a/2.doc"), readAt);
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        EXPECT_EQ(queuedOnce(2), (std::vector<Queued>{{"/home/a/1.doc", child, FSE_CONTENT_MODIFIED},
                                                      {"/home/a/2.doc", child, FSE_RENAME}}));
        ASSERT_EQ(processes.size(), 2u);
        EXPECT_EQ(processes[0], processes[1]) << "its files count together";
        EXPECT_FALSE(processes[0]->binary);
        EXPECT_EQ(services.processMonitor->findProcess(child), nullptr);
    }
}

// The whole analysis behind it: two encrypted files of a writer that ended unknown make a
// detection (its suspension fails, and it is reported all the same).
TEST_F(FSMonitorTest, AnExitedUnknownWritersEncryptedFilesCount)
{
    TempDirectory root; // where the daemon keeps its list of suspended processes
    std::filesystem::create_directories(root.path() + "/Library/Brightmoor/Tidewall");
    DaemonServices staged(root.path());
    staged.processMonitor = services.processMonitor;
    staged.consoleUserName = services.consoleUserName;
    staged.alerter.program = "/nonexistent/tidewall-alert";
    std::vector<std::string> files;
    for (const std::uint64_t seed : {1, 2}) {
        files.push_back(root.path() + "/file" + std::to_string(seed) + ".doc");
        std::ofstream(files.back(), std::ios::binary) << randomBytes(1 << 20, seed);
    }
    const pid_t child = pidOfEndedProcess();
    testing::internal::CaptureStderr();
    {
        FSMonitor monitor(std::make_unique<Queue>(staged), true, staged);
        const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
        for (const std::string& file : files) {
            monitor.handleFileEvent(recorded(FSE_CONTENT_MODIFIED, child, file), readAt);
        }
        monitor.handOnReady(readAt + FSMonitor::processMonitorWait);
    } // the queue finishes its jobs before it goes
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("is quickly creating encrypted files"));
}

} // namespace

namespace {

// A write the kernel names the writer of, as the live source hands it on.
platform::FileEvent namedWrite(const platform::ProcessIdentity& writer, std::string path, bool hasEnded)
{
    platform::FileEvent event{platform::FileEventKind::contentModified, writer.pid, std::move(path), {}};
    event.writer.process = writer;
    event.writer.hasEnded = hasEnded;
    event.writer.isNamedByKernel = true;
    return event;
}

struct EarlierProcessCase {
    const char* name;
    bool writerHasEnded;        // gone by the time its event is read
    bool writerWasAnnounced;    // its own record was published (and, gone, ended) after the earlier one's
};

class WriterOfAReusedPid : public FSMonitorTest, public testing::WithParamInterface<EarlierProcessCase> {};

// A pid held earlier by another recorded process, which has ended since: a write of the pid's
// new holder is charged to the writer itself, live or gone by the time its event is read,
// announced or not, never to the earlier process by the number they share.
TEST_P(WriterOfAReusedPid, IsChargedToItself)
{
    const EarlierProcessCase& c = GetParam();
    ProcMonitor& table = *services.processMonitor;
    const pid_t pid = c.writerHasEnded ? pidOfEndedProcess() : getpid();
    const std::optional<unsigned long long> started = c.writerHasEnded ? std::optional(1000ull) : getProcessStartTime(pid);
    ASSERT_TRUE(started);
    const ProcessPtr earlier = known(pid, "/usr/bin/earlier");
    earlier->startTime = *started - 1;
    table.handleExit(earlier->identity());
    ProcessPtr own;
    if (c.writerWasAnnounced) {
        own = known(pid, "/usr/bin/writer");
        own->startTime = started;
        if (c.writerHasEnded) {
            table.handleExit(own->identity());
        }
    }
    // Read some time after the earlier process ended: every event it made was read by then.
    table.fileEventsReadUpTo(ProcMonitor::Clock::now());

    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(
        namedWrite({pid, c.writerHasEnded ? std::nullopt : started}, "/home/a/doc.txt", c.writerHasEnded), readAt);
    ASSERT_TRUE(eventually([&] {
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        return !monitor->hasAwaitedEvents();
    }));
    ASSERT_EQ(queuedOnce(1).size(), 1u);
    const ProcessPtr writer = processes.back();
    EXPECT_NE(writer, earlier);
    if (own) {
        EXPECT_EQ(writer, own);
    } else if (!c.writerHasEnded) {
        EXPECT_EQ(writer->identity(), (platform::ProcessIdentity{pid, started})) << "made from the writer itself";
    } else {
        EXPECT_FALSE(writer->binary) << "nothing is known of it: it trusts nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterOfAReusedPid,
    testing::Values(EarlierProcessCase{"liveAndAnnounced", false, true}, EarlierProcessCase{"liveUnannounced", false, false},
                    EarlierProcessCase{"goneAndAnnounced", true, true}, EarlierProcessCase{"goneUnannounced", true, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The kernel tells a process's end once it is released, and may hand its pid to a new process
// before: a writer gone by the time its event is read, whose record the pid's new holder
// replaced before its end came, is still the one its write is charged to.
TEST_F(FSMonitorTest, AWriterWhosePidWentOnBeforeItsEndWasToldIsStillItself)
{
    ProcMonitor& table = *services.processMonitor;
    const pid_t pid = getpid();
    const auto started = getProcessStartTime(pid);
    ASSERT_TRUE(started);
    const ProcessPtr writer = known(pid, "/usr/bin/writer");
    writer->startTime = *started - 1;
    auto holder = std::make_shared<Process>();
    holder->pid = pid;
    holder->startTime = started;
    holder->path = "/usr/bin/holder";
    table.publishProcess(holder);
    ASSERT_EQ(table.findProcess(pid), holder);

    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(namedWrite({pid, std::nullopt}, "/home/a/doc.txt", true), readAt);
    ASSERT_TRUE(eventually([&] {
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        return !monitor->hasAwaitedEvents();
    }));
    ASSERT_EQ(queuedOnce(1).size(), 1u);
    EXPECT_EQ(processes.back(), writer);
    // Its end, read at last, leaves the pid's new holder in place.
    table.handleExit(writer->identity());
    EXPECT_EQ(table.findProcess(pid), holder);
}

// A writer still running as its event was read, whose fork, exec and end the process source
// hands on together afterwards (one batch): its record never shows among the live ones, and
// its write is still charged to it.
TEST_F(FSMonitorTest, AWriterRunningWhenReadWhoseWholeLifeIsToldLaterIsItself)
{
    ProcMonitor& table = *services.processMonitor;
    const pid_t pid = getpid();
    const auto started = getProcessStartTime(pid);
    ASSERT_TRUE(started);
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
    monitor->handleFileEvent(namedWrite({pid, started}, "/home/a/doc.txt", false), readAt);
    ASSERT_TRUE(monitor->hasAwaitedEvents());

    auto writer = std::make_shared<Process>();
    writer->pid = pid;
    writer->startTime = started;
    writer->path = "/usr/bin/writer";
    table.publishProcess(writer);
    table.handleExit(writer->identity());
    ASSERT_TRUE(eventually([&] {
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        return !monitor->hasAwaitedEvents();
    }));
    ASSERT_EQ(queuedOnce(1).size(), 1u);
    EXPECT_EQ(processes.back(), writer);
}

// A writer seen running a file as its event was read, gone before anything else of it was
// known: when another run of that file made it known, untrusted, its write counts as that
// file's, so that its runs count together; a trusted file vouches for nothing unknown.
TEST_F(FSMonitorTest, AWriterGoneUnknownIsChargedToTheUntrustedFileItRan)
{
    TempDirectory dir;
    const std::string program = copyOfProgram(dir, "/usr/bin/true", "encryptor");
    const auto file = platform::ExecutableFile::atPath(program);
    ASSERT_TRUE(file);
    const BinaryPtr untrusted = services.processMonitor->binaryFor(*file);
    ASSERT_TRUE(untrusted);
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "a trusted file" : "an untrusted file");
        untrusted->isApproved = trusted;
        const pid_t gone = pidOfEndedProcess();
        platform::FileEvent event = namedWrite({gone, 1000}, "/home/a/" + std::to_string(gone) + ".doc", false);
        event.writer.executable = file->identity();
        const std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
        const FSMonitor::Clock::time_point readAt = FSMonitor::Clock::now();
        monitor->handleFileEvent(std::move(event), readAt);
        monitor->handOnReady(readAt + FSMonitor::processMonitorWait);
        ASSERT_FALSE(monitor->hasAwaitedEvents());
        ASSERT_FALSE(queuedOnce(trusted ? 2 : 1).empty());
        EXPECT_EQ(processes.back()->binary.load(), trusted ? nullptr : untrusted);
    }
}

} // namespace
