// The process register against real processes: the live source, the start-up listing, the
// binary cache, and pruning of the table.
#include "Daemon/ProcMonitor.h"
#include "Daemon/Whitelist.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/ParkedThread.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

using platform::ProcessIdentity;
using platform::enumerateProcesses;
using platform::getParentID;
using platform::getProcessArguments;
using platform::getProcessPath;
using platform::identifyProcess;

namespace {

using namespace std::chrono_literals;

const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// The identity of the file at path, as the binary cache knows it.
platform::FileIdentity identityOf(const std::string& path)
{
    return platform::ExecutableFile::atPath(path).value().identity();
}

// Waits until the record's classification, which may run after its publication, has ended.
const ProcessPtr& completed(const ProcessPtr& record)
{
    if (record) {
        EXPECT_TRUE(record->waitForClassification(std::chrono::steady_clock::now() + 20s)) << record->pid;
    }
    return record;
}

// Binaries with only a path, counted per file; the paths named Apple's get that flag, as the
// signing inspection would set it.
class CountingFactory {
public:
    explicit CountingFactory(std::set<std::string> applePaths = {}) : applePaths_(std::move(applePaths)) {}

    ProcMonitor::BinaryFactory factory()
    {
        return [this](const platform::ExecutableFile& file) {
            const std::string& path = file.path();
            auto binary = std::make_shared<Binary>();
            binary->path = path;
            binary->isApple = applePaths_.contains(path);
            std::lock_guard guard(lock_);
            ++made_[file.identity()];
            return binary;
        };
    }

    // How often a record was made for the file at path (other mount namespaces on this machine
    // may run other files under the same path text; those are not counted).
    int made(const std::string& path)
    {
        const auto identity = identityOf(path);
        std::lock_guard guard(lock_);
        return made_[identity];
    }

private:
    std::set<std::string> applePaths_;
    std::mutex lock_;
    std::unordered_map<platform::FileIdentity, int, platform::FileIdentityHash> made_;
};

// A child that only waits on a pipe, running this program's file, and ends when its gate is
// closed. Given a sleep time, a release() makes it exec /bin/sleep for that long instead.
class ForkedChild {
public:
    explicit ForkedChild(std::optional<std::string> sleepOnRelease = std::nullopt)
    {
        if (pipe(gate_) != 0) {
            std::abort();
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own gate stays open: a copy of another child's would keep that one waiting.
            dup2(gate_[0], 0);
            closefrom(3);
            char byte;
            if (read(0, &byte, 1) == 1 && sleepOnRelease) {
                execl("/bin/sleep", "/bin/sleep", sleepOnRelease->c_str(), static_cast<char*>(nullptr));
            }
            _exit(0);
        }
        close(gate_[0]);
    }
    ~ForkedChild()
    {
        if (released_) {
            kill(pid_, SIGKILL);
        }
        close(gate_[1]);
        waitpid(pid_, nullptr, 0);
    }
    void release()
    {
        released_ = write(gate_[1], "x", 1) == 1;
    }
    pid_t pid() const { return pid_; }

private:
    int gate_[2];
    pid_t pid_;
    bool released_ = false;
};

// The live source is subscribed once a fork of ours comes back through it; a fork made before
// the subscription is never seen, so new ones are made until one is. Each stays alive until
// the end, so a notice read late (the source sees every fork on the machine) still finds its
// executable.
bool liveSourceRuns(const ProcMonitor& monitor)
{
    std::vector<std::unique_ptr<ForkedChild>> canaries;
    return eventually([&] {
        if (canaries.size() < 100) {
            canaries.push_back(std::make_unique<ForkedChild>());
        }
        for (int i = 0; i < 20; ++i) {
            for (const auto& canary : canaries) {
                if (auto record = monitor.findProcess(canary->pid()); record && record->origin == Process::Origin::fork) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    });
}

// The children of a process, from /proc: pids are not handed out in order when other
// programs start processes too.
std::vector<std::int32_t> childrenOf(pid_t parent)
{
    std::vector<std::int32_t> children;
    for (const std::uint32_t pid : enumerateProcesses()) {
        if (getParentID(static_cast<std::int32_t>(pid)) == parent) {
            children.push_back(static_cast<std::int32_t>(pid));
        }
    }
    return children;
}

// This program stands in for the daemon, and the processes it starts are the ones watched; the
// source is the one the environment picks, so the same tests run on each.
const ProcMonitor::LiveSource watchingOwnChildren{settings::processSource(), false};

class LiveMonitor : public testing::Test {
protected:
    void SetUp() override
    {
        monitor.start();
        ASSERT_TRUE(liveSourceRuns(monitor));
    }

    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    CountingFactory binaries{{sleeper}};
    ProcMonitor monitor{binaries.factory(), ProcMonitor::Clock::now, nullptr, watchingOwnChildren};
};

TEST_F(LiveMonitor, ForkWithoutExecIsTheParentsProgramWithTheParent)
{
    ForkedChild child;
    ASSERT_TRUE(eventually([&] { return monitor.findProcess(child.pid()) != nullptr; }));
    const auto record = completed(monitor.findProcess(child.pid()));
    EXPECT_EQ(record->origin, Process::Origin::fork);
    EXPECT_EQ(record->ppid, getpid());
    EXPECT_EQ(record->path, self);
    EXPECT_TRUE(record->arguments.empty());
    ASSERT_FALSE(record->ancestors.empty());
    EXPECT_EQ(record->ancestors.front(), identifyProcess(getpid()));
    EXPECT_EQ(record->identity(), identifyProcess(child.pid()));
    EXPECT_EQ(record->binary, monitor.findBinary(identityOf(self)));
    // The kernel's tracepoints name the process's user; the connector does not.
    if (settings::processSource() == settings::ProcessSource::tracepoints) {
        EXPECT_EQ(record->uid, getuid());
    } else {
        EXPECT_FALSE(record->uid);
    }
}

TEST_F(LiveMonitor, ExecReplacesTheForkAndSharesTheBinaryOfItsExecutable)
{
    const auto execRecordOf = [&](const ChildProcess& child) {
        return eventually([&] {
            const auto record = monitor.findProcess(child.pid());
            return record && record->origin == Process::Origin::exec;
        });
    };
    ChildProcess first({{"/bin/sh", "-c", "sleep 30; true", "first"}});
    ASSERT_TRUE(execRecordOf(first));
    const auto record = completed(monitor.findProcess(first.pid()));
    // Started once the first is classified: two first processes classified at the same time
    // may each make a record (only the first one made is kept), and the machine's other
    // shells, which the monitor sees too, may have been one of them.
    const int madeForTheFirst = binaries.made(shell);
    ChildProcess second({{"/bin/sh", "-c", "sleep 30; true", "second"}});
    ASSERT_TRUE(execRecordOf(second));
    EXPECT_EQ(record->path, shell);
    EXPECT_EQ(record->ppid, first.keeperPid());
    EXPECT_EQ(record->arguments, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; true", "first"}));
    EXPECT_EQ(record->binary, monitor.findBinary(identityOf(shell)));
    EXPECT_EQ(completed(monitor.findProcess(second.pid()))->binary, record->binary);
    EXPECT_GE(madeForTheFirst, 1);
    EXPECT_EQ(binaries.made(shell), madeForTheFirst) << "none made for the second";
}

// Whatever a program started by an untrusted one runs, Apple's or unsigned, it is charged to it.
TEST_F(LiveMonitor, WhatAnUntrustedProgramStartsIsChargedToIt)
{
    const TempDirectory folder;
    const std::string copy = std::filesystem::canonical(copyOfProgram(folder, sleeper, "copied-sleep")).string();
    ChildProcess starter({{"/bin/sh", "-c", "sleep 30 & " + copy + " 30; wait"}});
    for (const std::string& program : {sleeper, copy}) {
        std::shared_ptr<Process> started;
        ASSERT_TRUE(eventually([&] {
            for (const std::int32_t pid : childrenOf(starter.pid())) {
                if (auto record = monitor.findProcess(pid); record && record->path == program) {
                    started = record;
                }
            }
            return started != nullptr;
        })) << program;
        completed(started);
        EXPECT_EQ(started->ppid, starter.pid());
        EXPECT_EQ(started->binary->isApple, program == sleeper);
        ASSERT_TRUE(started->untrustedAncestor) << program;
        EXPECT_EQ(started->untrustedAncestor, monitor.findProcess(starter.pid()));
        EXPECT_EQ(started->untrustedAncestor->path, shell);
    }
}

// A storm of short processes fills the table only while they run: their ends are seen, and
// once the file events they could have left are read their records go, so the table follows
// the live processes, not the history.
TEST_F(LiveMonitor, TheTableShrinksBackAfterAForkStorm)
{
    constexpr int storm = 3000;
    ChildProcess loop({{"/bin/sh", "-c", "i=0; while [ $i -lt " + std::to_string(storm) + " ]; do /bin/true; i=$((i+1)); done"}});
    std::size_t largest = 0;
    ASSERT_TRUE(eventually([&] {
        largest = std::max(largest, monitor.processCount());
        return loop.hasEnded();
    }, 120s));
    // Each end is announced after every file event of its process was made: a file monitor
    // that has read all events up to now no longer needs any of their records.
    const auto live = [] { return enumerateProcesses().size(); };
    EXPECT_TRUE(eventually([&] {
        monitor.fileEventsReadUpTo(ProcMonitor::Clock::now());
        // Other programs on the machine come and go meanwhile; the storm's records are what
        // must be gone.
        return monitor.processCount() <= live() + 100;
    }, 30s)) << monitor.processCount() << " records for " << live() << " live processes";
    std::cout << "largest table during the storm: " << largest << ", after it: " << monitor.processCount()
              << " records (" << monitor.endedProcessCount() << " of ended processes) for " << live()
              << " live processes\n";
}

TEST_F(LiveMonitor, ThreadIsNotRecorded)
{
    const ParkedThread thread;
    ForkedChild marker; // forked after the thread: once it is recorded, the thread's notice was read
    const bool markerRecorded = eventually([&] { return monitor.findProcess(marker.pid()) != nullptr; });
    const auto threadRecord = monitor.findProcess(thread.id());
    const auto ownRecord = monitor.findProcess(getpid()); // a thread's notice names its process too
    ASSERT_TRUE(markerRecorded);
    EXPECT_EQ(threadRecord, nullptr);
    EXPECT_TRUE(!ownRecord || ownRecord->origin != Process::Origin::fork) << "this process recorded as forked";
}

// start() runs the live source where the system reports processes, and says that launch
// notices are not to be had where it does not.
TEST(ProcMonitor, StartRunsTheLiveSourceWhereTheSystemReportsProcesses)
{
    ASSERT_TRUE(logToStderr);
    for (const bool reported : {true, false}) {
        SCOPED_TRACE(reported);
        CountingFactory binaries;
        ProcMonitor::LiveSource source = watchingOwnChildren;
        source.systemReportsProcesses = reported;
        ProcMonitor monitor{binaries.factory(), ProcMonitor::Clock::now, nullptr, source};
        // Launch notices are set up on the calling thread, so its log line is written by now.
        testing::internal::CaptureStderr();
        monitor.start();
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(monitor.usesLiveSource(), reported);
        EXPECT_EQ(text.find("application launch notices are not available on this system") != std::string::npos,
                  !reported)
            << text;
        if (reported) {
            EXPECT_TRUE(liveSourceRuns(monitor));
        }
    }
}

struct SourceCase {
    const char* name;
    settings::ProcessSource preferred;
    bool hideKernelTypes; // the kernel's type information out of reach, as on a kernel without it
    const char* said;
};

class LiveSourceChoice : public testing::TestWithParam<SourceCase> {};

// The tracepoints serve where they load; where they are refused, or cannot load, the log says
// so once and the process connector serves in their place.
TEST_P(LiveSourceChoice, TheConnectorServesWhereTheTracepointsAreRefusedOrCannotLoad)
{
    const SourceCase& c = GetParam();
    ASSERT_TRUE(logToStderr);
    const auto result = runForked([&] {
        if (c.hideKernelTypes && !(enterPrivateMountNamespace() && mountTmpfs("/sys/kernel/btf"))) {
            return 2;
        }
        CountingFactory binaries;
        ProcMonitor monitor{binaries.factory(), ProcMonitor::Clock::now, nullptr, {c.preferred, false}};
        monitor.start();
        return liveSourceRuns(monitor) ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string& log = result.standardError;
    const std::size_t said = log.find(c.said);
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find(c.said, said + 1), std::string::npos) << "said once: " << log;
    EXPECT_EQ(log.find("so the process connector is used") != std::string::npos,
              c.preferred == settings::ProcessSource::connector || c.hideKernelTypes)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LiveSourceChoice,
    testing::Values(SourceCase{"tracepoints", settings::ProcessSource::tracepoints, false,
                               "processes are learnt from the kernel's tracepoints"},
                    SourceCase{"refused", settings::ProcessSource::connector, false,
                               "process tracepoints refused by TIDEWALL_PROCESS_SOURCE, so the process connector is used"},
                    SourceCase{"cannotLoad", settings::ProcessSource::tracepoints, true,
                               "failed to load the process tracepoints ("}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ProcMonitor, ListingRecordsTheRunningProcesses)
{
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    monitor.enumerateRunningProcesses();
    const auto own = monitor.findProcess(getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->origin, Process::Origin::listing);
    EXPECT_EQ(own->path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(own->ppid, getppid());
    EXPECT_TRUE(own->arguments.empty());
    const auto first = monitor.findProcess(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ppid, 0);
    EXPECT_EQ(first->ancestors, (std::vector<ProcessIdentity>{{0, std::nullopt}}));
}

TEST(ProcMonitor, FailedListingIsLoggedAndRecordsNothing)
{
    ASSERT_TRUE(logToStderr);
    const auto result = runForked([] {
        // An empty /proc, in a mount namespace of the child's own, lists no process.
        if (!enterPrivateMountNamespace() || !mountTmpfs("/proc")) {
            return 2;
        }
        CountingFactory binaries;
        ProcMonitor monitor{binaries.factory()};
        monitor.enumerateRunningProcesses();
        return monitor.processCount() == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.standardError.find(" ERROR: : failed to enumerate running processes"), std::string::npos)
        << result.standardError;
}

TEST(ProcMonitor, RecordWithoutPidPathOrBinaryIsNotPublished)
{
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    auto noPath = std::make_shared<Process>();
    noPath->pid = getpid();
    monitor.handleNewProcess(noPath);
    auto noPid = std::make_shared<Process>();
    noPid->path = "/usr/bin/true";
    monitor.handleNewProcess(noPid);
    EXPECT_EQ(monitor.processCount(), 0u);

    ProcMonitor unclassified{[](const platform::ExecutableFile&) { return BinaryPtr(); }};
    auto process = std::make_shared<Process>();
    process->pid = getpid();
    process->path = "/usr/bin/true";
    unclassified.handleNewProcess(process);
    completed(process);
    EXPECT_EQ(unclassified.findProcess(getpid()), nullptr) << "withdrawn once it could not be classified";
    EXPECT_EQ(unclassified.findBinary(identityOf("/proc/self/exe")), nullptr);
}

TEST(ProcMonitor, ByDefaultTheExecutableIsInspected)
{
    ProcMonitor monitor;
    auto process = std::make_shared<Process>();
    process->pid = getpid();
    process->path = std::filesystem::canonical("/proc/self/exe").string();
    monitor.handleNewProcess(process);
    completed(process);
    const auto binary = monitor.findBinary(identityOf(process->path));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->signingInfo.signatureStatus, signing_status::unsigned_);
    EXPECT_EQ(binary->identifier, hashFile(process->path)); // an unsigned file is known by its contents
    EXPECT_FALSE(binary->identifier.empty());
}

// The trust lists a monitor is handed judge every record it makes: those of the files it
// opens, and those of executables it cannot open, which stand on their path alone.
TEST(ProcMonitor, ClassifiesAgainstTheTrustListsItIsGiven)
{
    TempDirectory dir;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string gone = "/opt/gone/tool";
    const auto trustLists = std::make_shared<Whitelist>(dir.path());
    trustLists->setUserApprovedBinaries(StringDictionary{{self, hashFile(self)}, {gone, ""}});
    const auto announce = [](ProcMonitor& monitor, pid_t pid, const std::string& path) {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->path = path;
        monitor.handleNewProcess(process);
        const ProcessPtr record = completed(monitor.findProcess(pid));
        return record ? record->binary.load() : nullptr;
    };
    ProcMonitor monitor(ProcMonitor::defaultBinaryFactory(trustLists), ProcMonitor::Clock::now, trustLists);
    ProcMonitor withoutLists;
    const BinaryPtr opened = announce(monitor, getpid(), self);
    const BinaryPtr unopened = announce(monitor, pidOfEndedProcess(), gone);
    const BinaryPtr unjudged = announce(withoutLists, pidOfEndedProcess(), gone);
    ASSERT_TRUE(opened && unopened && unjudged);
    EXPECT_TRUE(opened->isApproved);
    EXPECT_TRUE(unopened->isApproved) << "an executable it cannot open, approved under the empty identifier";
    EXPECT_FALSE(unjudged->isApproved) << "no lists, no approval";
}

// A program that stays alive 30 seconds under whatever name: a copy of sleep, with bytes of
// its own so that its digest is not the packaged program's.
std::string stagedEncryptor(const TempDirectory& dir, const std::string& name)
{
    const std::string copy = copyOfProgram(dir, "/usr/bin/sleep", name);
    std::ofstream(copy, std::ios::app) << "encryptor";
    return copy;
}

// Waits until the process has run its exec, that is its arguments are the expected ones.
bool hasExeced(pid_t pid, const std::vector<std::string>& arguments)
{
    return eventually([&] { return getProcessArguments(pid) == arguments; });
}

ProcessPtr classify(ProcMonitor& monitor, pid_t pid)
{
    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->path = getProcessPath(pid).value_or("");
    process->arguments = getProcessArguments(pid);
    monitor.handleNewProcess(process);
    return completed(monitor.findProcess(pid));
}

struct InterpreterCase {
    const char* name;
    std::vector<std::string> arguments; // "SCRIPT", "COPY" and "LOADER" stand for the staged files
    std::string judged;                 // the file the record is of, likewise
    bool packaged;
};

// A process of an interpreter the distribution vouches for is judged by the code it runs; an
// interpreter given no file, or one that is no packaged interpreter, by itself.
TEST(ProcMonitor, AnInterpreterIsJudgedByTheCodeItRuns)
{
    TempDirectory dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string script = dir.path() + "/job.sh";
    std::ofstream(script) << "sleep 30\ntrue\n";
    const std::string copy = stagedEncryptor(dir, "encryptor");
    // A loader outside the package database, under the loader's own name.
    std::filesystem::create_directory(dir.path() + "/lib");
    const std::string loader = copyOfProgram(dir, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                                             "lib/ld-linux-x86-64.so.2");
    const std::string pythonServer = "/usr/lib/python3.11/http/server.py";
    const InterpreterCase cases[] = {
        {"unpackaged script", {"/bin/bash", "SCRIPT"}, "SCRIPT", false},
        {"unpackaged script after options", {"/bin/bash", "-e", "-o", "pipefail", "SCRIPT"}, "SCRIPT", false},
        {"command string", {"/bin/sh", "-c", "sleep 30; true"}, "/usr/bin/dash", true},
        {"packaged script", {"/usr/bin/python3", pythonServer, "--bind", "127.0.0.1", "0"}, pythonServer, true},
        {"program through the loader", {"/lib64/ld-linux-x86-64.so.2", "COPY", "30"}, "COPY", false},
        {"packaged program through an unpackaged loader", {"LOADER", "/usr/bin/sleep", "30"}, "LOADER", false},
    };
    const auto staged = [&](const std::string& text) {
        return text == "SCRIPT" ? script : text == "COPY" ? copy : text == "LOADER" ? loader : text;
    };
    ProcMonitor monitor;
    for (const InterpreterCase& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(staged(argument));
        }
        ChildProcess child(ProgramRun{.arguments = arguments, .beforeExec = [] { setpgid(0, 0); }});
        ASSERT_TRUE(hasExeced(child.pid(), arguments)) << c.name << child.standardError();
        const ProcessPtr record = classify(monitor, child.pid());
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(std::filesystem::canonical(record->binary->path), std::filesystem::canonical(staged(c.judged))) << c.name;
        EXPECT_EQ(record->binary->isApple.load(), c.packaged) << c.name;
        if (!c.packaged) {
            EXPECT_EQ(record->binary->identifier, hashFile(staged(c.judged))) << c.name << ": known by its own digest";
        }
        kill(-child.pid(), SIGKILL);
    }
}

// The graylist names interpreters: a packaged script is trusted as its package even where that
// package is graylisted, and the interpreter itself stays graylisted, whatever scripts it ran.
TEST(ProcMonitor, TheGraylistIsForInterpretersNotTheScriptsTheyRun)
{
    ProcMonitor monitor([](const platform::ExecutableFile& file) {
        BinaryPtr binary = ProcMonitor::defaultBinaryFactory(nullptr)(file);
        binary->isGrayListed = true; // as if every package were on the graylist
        return binary;
    });
    const std::string server = "/usr/lib/python3.11/http/server.py";
    ChildProcess script(ProgramRun{.arguments = {"/usr/bin/python3", server, "--bind", "127.0.0.1", "0"}});
    ChildProcess command(ProgramRun{.arguments = {"/usr/bin/python3", "-c", "import time; time.sleep(30)"}});
    ASSERT_TRUE(hasExeced(script.pid(), {"/usr/bin/python3", server, "--bind", "127.0.0.1", "0"}));
    ASSERT_TRUE(hasExeced(command.pid(), {"/usr/bin/python3", "-c", "import time; time.sleep(30)"}));
    const ProcessPtr scriptRecord = classify(monitor, script.pid());
    const ProcessPtr commandRecord = classify(monitor, command.pid());
    ASSERT_TRUE(scriptRecord && commandRecord);
    EXPECT_EQ(scriptRecord->binary->path, server);
    EXPECT_TRUE(scriptRecord->binary->isApple);
    EXPECT_FALSE(scriptRecord->binary->isGrayListed);
    EXPECT_NE(commandRecord->binary->path, server);
    EXPECT_TRUE(commandRecord->binary->isGrayListed) << "the interpreter with no script keeps its own verdict";
}

// What runs is judged, never the text of its path: an unprivileged user's program shown under
// a packaged path in a mount namespace of its own, or one that deleted itself and left a link
// to a packaged program in its place, is unsigned, known by the digest of its own bytes, and
// shares nothing with the packaged program's record.
TEST(ProcMonitor, TheRunningFileIsJudgedNotThePathText)
{
    TempDirectory dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string masked = stagedEncryptor(dir, "masked");
    const std::string unlinked = stagedEncryptor(dir, "unlinked");
    const std::string maskedDigest = hashFile(masked);
    const std::string unlinkedDigest = hashFile(unlinked);
    ProcMonitor monitor;

    ChildProcess packaged({{"/usr/bin/sleep", "30"}});
    ASSERT_TRUE(hasExeced(packaged.pid(), {"/usr/bin/sleep", "30"}));
    const ProcessPtr packagedRecord = classify(monitor, packaged.pid());
    ASSERT_TRUE(packagedRecord);
    EXPECT_EQ(packagedRecord->binary->identifier, "coreutils");
    EXPECT_TRUE(packagedRecord->binary->isApple);

    ChildProcess namespaced({{"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                              "mount --bind " + masked + " /usr/bin/sleep && exec /usr/bin/sleep 30"},
                             {},
                             65534}); // nobody
    ASSERT_TRUE(hasExeced(namespaced.pid(), {"/usr/bin/sleep", "30"})) << namespaced.standardError();
    EXPECT_EQ(getProcessPath(namespaced.pid()), "/usr/bin/sleep") << "the kernel names it as its namespace sees it";

    ChildProcess replaced({{unlinked, "30"}});
    ASSERT_TRUE(hasExeced(replaced.pid(), {unlinked, "30"}));
    ASSERT_EQ(unlink(unlinked.c_str()), 0);
    std::filesystem::create_symlink("/usr/bin/sleep", unlinked);
    EXPECT_EQ(getProcessPath(replaced.pid()), unlinked);

    for (const auto& [pid, digest] : {std::pair{namespaced.pid(), maskedDigest}, std::pair{replaced.pid(), unlinkedDigest}}) {
        const ProcessPtr record = classify(monitor, pid);
        ASSERT_TRUE(record) << pid;
        EXPECT_EQ(record->binary->signingInfo.signatureStatus, signing_status::unsigned_) << pid;
        EXPECT_FALSE(record->binary->isApple) << pid;
        EXPECT_EQ(record->binary->identifier, digest) << pid;
        EXPECT_NE(record->binary, packagedRecord->binary) << pid;
    }
}

// A program that deleted itself and left a FIFO without a writer, or a link to a device that
// never ends, where it was: the monitor reads neither and is not held up.
TEST(ProcMonitor, AFifoOrADeviceWhereTheExecutableWasNeverHoldsTheMonitor)
{
    TempDirectory dir;
    ProcMonitor monitor;
    for (const bool fifo : {true, false}) {
        const std::string program = stagedEncryptor(dir, fifo ? "fifo" : "device");
        const std::string digest = hashFile(program);
        ChildProcess child({{program, "30"}});
        ASSERT_TRUE(hasExeced(child.pid(), {program, "30"}));
        ASSERT_EQ(unlink(program.c_str()), 0);
        if (fifo) {
            ASSERT_EQ(mkfifo(program.c_str(), 0755), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", program);
        }
        // On a thread of its own, so that a monitor stuck for good shows as a failure here.
        auto classified = std::make_shared<std::promise<ProcessPtr>>();
        std::thread([&monitor, pid = child.pid(), classified] { classified->set_value(classify(monitor, pid)); }).detach();
        auto result = classified->get_future();
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << (fifo ? "FIFO" : "device") << ": the monitor is stuck";
        const ProcessPtr record = result.get();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->binary->signingInfo.signatureStatus, signing_status::unsigned_);
        EXPECT_EQ(record->binary->identifier, digest) << "known by what runs";
    }
}

TEST(ProcMonitor, ConcurrentFirstProcessesOfAnExecutableShareOneBinary)
{
    // As many classifications as may run at once each make a record before any is cached; all
    // eight processes must end up with the first.
    std::atomic<int> waiting{static_cast<int>(ProcMonitor::classificationConcurrency)};
    ProcMonitor monitor{[&](const platform::ExecutableFile& file) {
        const std::string& path = file.path();
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
            std::this_thread::yield();
        }
        auto binary = std::make_shared<Binary>();
        binary->path = path;
        return binary;
    }};
    std::vector<std::unique_ptr<ForkedChild>> children; // each runs this program's file
    std::vector<ProcessPtr> records;
    for (int i = 0; i < 8; ++i) {
        children.push_back(std::make_unique<ForkedChild>());
        auto process = std::make_shared<Process>();
        process->pid = children.back()->pid();
        process->ppid = getpid();
        process->path = "/usr/bin/true"; // the text plays no part
        records.push_back(process);
    }
    std::vector<std::thread> threads;
    for (const auto& record : records) {
        threads.emplace_back([&monitor, record] { monitor.handleNewProcess(record); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& record : records) {
        const BinaryPtr binary = completed(monitor.findProcess(record->pid))->binary;
        const auto running = platform::ExecutableFile::ofProcess(record->pid);
        ASSERT_TRUE(running);
        EXPECT_EQ(binary, monitor.findBinary(running->identity()));
    }
}

struct ForkThenExecCase {
    const char* name;
    bool parentRecorded;
    bool execBeforeTheForkIsRead;
};

class ForkThenExec : public testing::TestWithParam<ForkThenExecCase> {};

// A fork's record, as the live source hands it on, and the exec's record of the same process
// after it. A recorded parent's record makes the fork's (its chain, its image and verdict),
// even when the child runs another file by the time its fork is read: the exec's record
// replaces it then, with what was charged to the fork.
TEST_P(ForkThenExec, TheForkHasTheRealChainAndTheImageItRunsAndItsExecCarriesWhatTheForkLeft)
{
    const ForkThenExecCase& c = GetParam();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    ProcessPtr parent;
    if (c.parentRecorded) {
        parent = std::make_shared<Process>();
        parent->pid = getpid();
        parent->path = self;
        monitor.handleNewProcess(parent);
        completed(parent);
        ASSERT_TRUE(parent->binary);
    }
    ForkedChild child("30");
    const auto execed = [&] { return eventually([&] { return getProcessPath(child.pid()) == sleeper; }); };
    if (c.execBeforeTheForkIsRead) {
        child.release();
        ASSERT_TRUE(execed());
    }

    // A record of the child as the live source announces it, completed by the monitor.
    const auto announce = [&](Process::Origin origin, std::vector<std::string> arguments) {
        auto record = std::make_shared<Process>();
        record->origin = origin;
        record->pid = child.pid();
        record->ppid = getpid();
        record->path = getProcessPath(child.pid()).value_or(self);
        record->arguments = std::move(arguments);
        monitor.handleNewProcess(record);
        return completed(record);
    };
    const ProcessPtr fork = announce(Process::Origin::fork, {});
    Process walked;
    walked.pid = child.pid();
    walked.ppid = getpid();
    walked.enumerateAncestors(ProcMonitor().tableLookup());
    ASSERT_EQ(monitor.findProcess(child.pid()), fork);
    EXPECT_EQ(fork->ancestors, walked.ancestors);
    EXPECT_EQ(fork->identity(), identifyProcess(child.pid()));
    // Judged as its parent's image, or without a parent's record as what the child runs when
    // its record is made.
    const std::string running = c.execBeforeTheForkIsRead && !c.parentRecorded ? sleeper : self;
    EXPECT_EQ(fork->binary, monitor.findBinary(identityOf(running)));
    if (c.parentRecorded) {
        EXPECT_EQ(fork->binary, parent->binary);
        EXPECT_EQ(fork->parentRecord, parent);
    }

    // Read before the exec was announced: charged to the fork's record.
    fork->recordEncryptedFile("/home/user/first.txt", std::nullopt);
    if (!c.execBeforeTheForkIsRead) {
        child.release();
        ASSERT_TRUE(execed());
    }
    const ProcessPtr exec = announce(Process::Origin::exec, {"/bin/sleep", "30"});
    EXPECT_EQ(monitor.findProcess(child.pid()), exec);
    EXPECT_EQ(fork->newestRecord(), exec);
    EXPECT_EQ(exec->ancestors, walked.ancestors);
    EXPECT_EQ(exec->binary, monitor.findBinary(identityOf(sleeper)));
    EXPECT_EQ(exec->encryptedFilePaths(), (std::vector<std::string>{"/home/user/first.txt"}));
    exec->recordEncryptedFile("/home/user/second.txt", std::nullopt);
    EXPECT_TRUE(exec->hitEncryptedTheshold());
}

struct KernelForkCase {
    const char* name;
    bool parentRecorded;
};

class KernelFork : public testing::TestWithParam<KernelForkCase> {};

// The kernel tells a fork by identities alone, without the file's path: the child's record
// takes its path, chain and image from its parent's record, or, for a parent the table does not
// know, the path from the parent itself. The user comes from the kernel's record.
TEST_P(KernelFork, TakesItsPathFromItsParentAndItsUserFromTheKernel)
{
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    const ProcessIdentity parentIdentity = identifyProcess(getpid());
    if (GetParam().parentRecorded) {
        platform::ProcessEvent exec;
        exec.kind = platform::ProcessEvent::Kind::exec;
        exec.process = parentIdentity;
        exec.parent = identifyProcess(getppid());
        exec.executable = identityOf(self);
        exec.path = self;
        monitor.handleProcessEvent(std::move(exec));
        ASSERT_TRUE(completed(monitor.findProcess(getpid())));
    }
    ForkedChild child;
    platform::ProcessEvent fork;
    fork.kind = platform::ProcessEvent::Kind::fork;
    fork.process = identifyProcess(child.pid());
    fork.parent = parentIdentity;
    fork.uid = 4242;
    fork.executable = identityOf(self);
    monitor.handleProcessEvent(std::move(fork));

    const ProcessPtr record = completed(monitor.findProcess(child.pid()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, self);
    EXPECT_EQ(record->identity(), identifyProcess(child.pid()));
    EXPECT_EQ(record->ancestors.front(), parentIdentity);
    EXPECT_EQ(record->uid, 4242u);
    ASSERT_TRUE(record->binary);
    EXPECT_EQ(record->binary, monitor.findBinary(identityOf(self)));
    if (GetParam().parentRecorded) {
        EXPECT_EQ(record->parentRecord, monitor.findProcess(getpid()));
    }
}

INSTANTIATE_TEST_SUITE_P(Parent, KernelFork,
                         testing::Values(KernelForkCase{"recorded", true}, KernelForkCase{"unknown", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Parent, ForkThenExec,
    testing::Values(ForkThenExecCase{"parentRecorded", true, false},
                    ForkThenExecCase{"parentRecordedAndTheExecDoneAlready", true, true},
                    ForkThenExecCase{"parentUnknown", false, false},
                    ForkThenExecCase{"parentUnknownAndTheExecDoneAlready", false, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Whose record names this program (the daemon, here) as its parent, against what /proc says.
struct HelperCase {
    const char* name;
    std::optional<bool> recordedParentIsSelf; // none: no record
    bool realChild;                           // the process really is a child of this program
    bool isHelper;
};

class OwnHelpers : public testing::TestWithParam<HelperCase> {};

TEST_P(OwnHelpers, AreKnownFromTheTableAndOnlyAnUnrecordedPidFromProc)
{
    const HelperCase& c = GetParam();
    ProcMonitor monitor;
    ForkedChild child;
    ChildProcess program({{"/bin/sleep", "30"}}); // its parent is a keeper, not this program
    const pid_t pid = c.realChild ? child.pid() : program.pid();
    if (c.recordedParentIsSelf) {
        auto record = std::make_shared<Process>();
        record->pid = pid;
        record->ppid = *c.recordedParentIsSelf ? getpid() : 1;
        monitor.publishProcess(record);
    }
    EXPECT_EQ(monitor.isOwnHelper(pid), c.isHelper);
}

INSTANTIATE_TEST_SUITE_P(
    Records, OwnHelpers,
    testing::Values(HelperCase{"recordedChild", true, true, true},
                    HelperCase{"recordedAsAnothersChild", false, true, false},
                    HelperCase{"recordedAsChildWhileProcSaysOtherwise", true, false, true},
                    HelperCase{"unrecordedChild", std::nullopt, true, true},
                    HelperCase{"unrecordedOther", std::nullopt, false, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ProcMonitor, PruningKeepsTheTableBoundedUnderManyShortLivedProcesses)
{
    std::atomic<ProcMonitor::Clock::duration> elapsed{ProcMonitor::Clock::duration::zero()};
    const auto epoch = ProcMonitor::Clock::now();
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory(), [&] { return epoch + elapsed.load(); }};

    ForkedChild survivor; // alive throughout, and old: never pruned
    auto record = [&](pid_t pid) {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->ppid = getpid();
        process->path = "/usr/bin/true";
        monitor.handleNewProcess(process);
    };
    record(survivor.pid());

    std::size_t largest = 0;
    std::map<pid_t, int> recordedAt; // pid to the index of its last process
    constexpr int processCount = 4000;
    for (int i = 0; i < processCount; ++i) {
        const pid_t child = pidOfEndedProcess();
        record(child);
        recordedAt[child] = i;
        largest = std::max(largest, monitor.processCount());
        if (i % 500 == 499) {
            elapsed.store(elapsed.load() + ProcMonitor::recordLifetime);
        }
    }
    EXPECT_LE(largest, 2 * ProcMonitor::pruneThreshold);
    EXPECT_LT(monitor.processCount(), 2 * ProcMonitor::pruneThreshold);
    EXPECT_NE(monitor.findProcess(survivor.pid()), nullptr);
    // The first processes are long gone and old; the last are gone but too young to drop.
    const auto first = std::find_if(recordedAt.begin(), recordedAt.end(), [](auto& e) { return e.second == 0; });
    const auto last = std::find_if(recordedAt.begin(), recordedAt.end(),
                                   [](auto& e) { return e.second == processCount - 1; });
    if (first != recordedAt.end()) {
        EXPECT_EQ(monitor.findProcess(first->first), nullptr);
    }
    ASSERT_NE(last, recordedAt.end());
    EXPECT_NE(monitor.findProcess(last->first), nullptr);
}

TEST(ProcMonitor, LaunchNoticeRecordsTheBundlesExecutable)
{
    TempDirectory bundle;
    bundle.write("Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>CFBundleExecutable</key><string>Tool</string></dict></plist>\n");
    bundle.write("Contents/MacOS/Tool", "");
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    ForkedChild launched;
    monitor.appLaunched(launched.pid(), bundle.path());
    const auto record = monitor.findProcess(launched.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, bundle.path() + "/Contents/MacOS/Tool");
    EXPECT_EQ(record->ppid, getpid());
    EXPECT_EQ(record->origin, Process::Origin::listing);
    EXPECT_TRUE(record->arguments.empty());

    ForkedChild missing;
    monitor.appLaunched(missing.pid(), bundle.path() + "/nonexistent.app");
    EXPECT_EQ(monitor.findProcess(missing.pid()), nullptr);
}

} // namespace
