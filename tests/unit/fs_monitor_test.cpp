// The file monitor's loop over records: what reaches the analysis queue, and how the writer's
// process record is found or made.
#include "Daemon/DaemonServices.h"
#include "Daemon/FSMonitor.h"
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
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using platform::getProcessArguments;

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
            FSMonitor::forEachRecord(bytes, [&](const kfs_event_a& record, const std::optional<std::string>& path) {
                monitor->handleRecord(record, path);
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

    DaemonServices services;
    std::mutex lock;
    std::vector<Queued> queued;
    std::vector<ProcessPtr> processes;
};

// The writer's part of the analysis filter, applied as events are read: a known, classified
// writer that the filter refuses whatever it writes has its events dropped at once; an unknown
// or pending one, or an untrusted one, goes the whole way; a queue with a filter of its caller's
// refuses nothing early.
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
    FSMonitor monitor(std::make_unique<Queue>(services), false, services);
    EXPECT_TRUE(monitor.refusesEveryEventOf(101)) << "packaged, no untrusted ancestor";
    EXPECT_FALSE(monitor.refusesEveryEventOf(102)) << "unsigned";
    EXPECT_FALSE(monitor.refusesEveryEventOf(103)) << "graylisted";
    EXPECT_FALSE(monitor.refusesEveryEventOf(104)) << "run by an untrusted program";
    EXPECT_FALSE(monitor.refusesEveryEventOf(106)) << "still being classified";
    EXPECT_FALSE(monitor.refusesEveryEventOf(999)) << "unknown";
    services.consoleUserName->store(nullptr);
    EXPECT_TRUE(monitor.refusesEveryEventOf(102)) << "nobody at the console";
    EXPECT_FALSE(monitor.refusesEveryEventOf(999)) << "an unknown writer is still recorded";
    pending->endClassification();

    const std::unique_ptr<FSMonitor> ownFilter = makeMonitor(false);
    EXPECT_FALSE(ownFilter->refusesEveryEventOf(101));
}

// An event dropped unnamed between two of another writer's events of one path: the second is no
// repeat of the last path the filter saw, so it is not refused as one.
TEST_F(FSMonitorTest, AnEventDroppedAsItWasReadIsNoRepeatOfTheLastPath)
{
    known(201, "/usr/local/bin/writer");
    const std::unique_ptr<FSMonitor> monitor = makeMonitor(false);
    const auto write = [](pid_t pid, std::string path, bool refused = false) {
        return platform::FileEvent{platform::FileEventKind::contentModified, pid, std::move(path), {}, refused};
    };
    monitor->handleFileEvent(write(201, "/home/a/x.doc"));
    monitor->handleFileEvent(write(202, {}, true));
    monitor->handleFileEvent(write(201, "/home/a/x.doc"));
    monitor->handleFileEvent(write(201, "/home/a/x.doc"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return queued.size() >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(lock);
    EXPECT_EQ(queued.size(), 2u) << "the repeat right after it is still refused";
}

// Each live event read is counted once where it stopped: refused as read, passed over by the
// monitor (a repeat, a writer that is gone), or queued and then refused or analysed; a lost-events
// report is no event read.
TEST_F(FSMonitorTest, EveryEventReadIsCountedWhereItStopped)
{
    known(301, "/usr/local/bin/writer");
    const auto counters = services.counters;
    {
        FSMonitor monitor(std::make_unique<Queue>([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services),
                          false, services);
        const auto write = [](pid_t pid, std::string path, bool refused = false) {
            return platform::FileEvent{platform::FileEventKind::contentModified, pid, std::move(path), {}, refused};
        };
        monitor.handleFileEvent({platform::FileEventKind::eventsDropped, 0, {}});
        monitor.handleFileEvent(write(302, {}, true));
        monitor.handleFileEvent(write(301, "/home/a/x.doc"));
        monitor.handleFileEvent(write(301, "/home/a/x.doc"));
        monitor.handleFileEvent(write(4000099, "/home/a/y.doc")); // no such process
    } // the queue finishes its events before it goes
    const CounterValues values = counters->snapshot();
    const auto value = [&](Counter counter) { return values[static_cast<std::size_t>(counter)]; };
    EXPECT_EQ(value(Counter::eventsLost), 1u);
    EXPECT_EQ(value(Counter::eventsRead), 4u);
    EXPECT_EQ(value(Counter::eventsRefusedEarly), 1u);
    EXPECT_EQ(value(Counter::eventsPassedOver), 2u);
    EXPECT_EQ(value(Counter::eventsQueued), 1u);
    EXPECT_EQ(value(Counter::eventsRefusedByFilter), 1u);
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

TEST_F(FSMonitorTest, AnUnannouncedWriterIsWaitedForThenMadeFromItsExecutable)
{
    const pid_t self = getpid();
    char executable[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);

    // Nobody announces it: after the wait the record comes from the executable's path.
    std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    const ProcessPtr made = monitor->getProcessObject(self);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->path, executable);

    // Announced while the monitor waits: the announced record is the one used.
    std::thread announcer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        known(4000010, "/usr/bin/late");
    });
    const ProcessPtr found = monitor->getProcessObject(4000010);
    announcer.join();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, "/usr/bin/late");

    // An event read long ago (a backlog) gets no more waiting: a pid announced only later is
    // not there yet, and a process that is gone yields nothing.
    std::thread lateAnnouncer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        known(4000011, "/usr/bin/later");
    });
    EXPECT_EQ(monitor->getProcessObject(4000011, FSMonitor::Clock::now() - std::chrono::seconds(2)), nullptr);
    lateAnnouncer.join();
}

// A new executable is classified off the announcing thread: its record is published at once,
// pending and trusting nothing; a write of it waits for the classification, never charged to
// another record; and the process is judged by the file it ran even when it ended meanwhile.
TEST_F(FSMonitorTest, AWriteOfAProcessBeingClassifiedWaitsForItsOwnRecord)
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

    // An event read long ago gets no more waiting: handed on pending, which the log tells.
    std::unique_ptr<FSMonitor> monitor = makeMonitor(true);
    testing::internal::CaptureStderr();
    const ProcessPtr early = monitor->getProcessObject(pid, FSMonitor::Clock::now() - Process::classificationWait);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("still pending"));
    EXPECT_EQ(early, process);
    EXPECT_FALSE(early->binary);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
    });
    const ProcessPtr writer = monitor->getProcessObject(pid);
    releaser.join();
    ASSERT_EQ(writer, process);
    ASSERT_TRUE(writer->binary) << "the write waited for the classification";
    EXPECT_EQ(writer->binary->identifier, digest);
    EXPECT_EQ(writer->binary->signingInfo.signatureStatus, signing_status::unsigned_);
}

TEST_F(FSMonitorTest, AWriterThatHasExitedDropsItsEvent)
{
    const pid_t child = pidOfEndedProcess();

    KfsRecordWriter stream;
    stream.change(child, "/home/a/doc.txt");
    EXPECT_TRUE(feed(stream.bytes(), true).empty());
    EXPECT_EQ(services.processMonitor->findProcess(child), nullptr);
}

} // namespace
