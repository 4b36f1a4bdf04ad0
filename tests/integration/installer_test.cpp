// The real build/bin/TidewallInstaller on the command line, as root and as an ordinary user,
// inside a private mount namespace: the installed layout is staged under TIDEWALL_ROOT, systemd
// is made to look booted (a tmpfs on /run/systemd), and systemctl and pkexec are stand-ins that
// record how they were called.
#include "Daemon/SuspendedProcesses.h"
#include "Platform/ProcessQueries.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FileLines.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/ProcessState.h"
#include "tests/support/StandInSystem.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Used in two ways: as the ordinary user who runs the installer, and as a wrong owner that a
// reinstall has to replace with root.
constexpr uid_t nobody = 65534;
// Started by this path as it stands, but resolved with fs::canonical wherever the bundle around
// the binary is needed, because the neighbouring folders are found from the real file.
const std::string installerLink = TIDEWALL_BIN_DIR "/TidewallInstaller";

struct Result {
    int status = -1; // as a shell sees it
    std::string out;
    std::string err; // the log lines, mirrored by TIDEWALL_LOG_STDERR
};

// The pkexec in place: none, one that cannot be started, the recording stand-in, or one that
// ends at once as when consent is dismissed (126) or refused (127).
enum class Pkexec { missing, notStartable, standIn, dismissed, refused };

struct SandboxOptions {
    uid_t user = 0;
    std::string failingSystemctlVerb; // the systemctl verb that fails, if any
    int failingStatus = 1;
    Pkexec pkexec = Pkexec::missing;
    bool systemd = true;                  // whether systemd looks booted
    std::optional<mode_t> umask;          // the caller's umask, when not the test's own
    std::vector<std::string> environment; // more settings on top of the sandbox's
    std::string program;                  // what runs in place of the installer, if anything
    bool logMirroredByTheTest = true;     // false: the installer is left to put its log lines on the terminal itself
};

// One staged tree; each run() starts the installer in a fresh private mount namespace.
class Sandbox {
public:
    Sandbox()
    {
        // Mode 0755, because the runs as nobody have to pass through this folder to reach the
        // staged root and the records.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root());
        fs::create_directories(dir_.path() + "/records");
        fs::permissions(dir_.path() + "/records", fs::perms::all);
    }

    std::string root() const { return dir_.path() + "/root"; }
    // Plain concatenation, so layoutPath must begin with a slash: "/Library" becomes
    // <dir>/root/Library. Joining with the path operator / would drop the root, since the
    // right-hand side is absolute.
    std::string at(const std::string& layoutPath) const { return root() + layoutPath; }
    std::string daemonDir() const { return at("/Library/Brightmoor/Tidewall"); }
    std::string plist() const { return at("/Library/LaunchDaemons/com.brightmoor.tidewall.plist"); }
    std::string records(const std::string& name) const { return dir_.path() + "/records/" + name; }
    const TempDirectory& dir() const { return dir_; }

    std::vector<std::string> systemctlCalls() const { return systemctl_.calls(); }
    // The record grows over all runs of one sandbox; a test that chains runs clears it to compare
    // the calls of the last run alone.
    void forgetSystemctlCalls() const { systemctl_.forgetCalls(); }

    // The Resources folder of the bundle whose installer runs.
    std::string resources() const { return (fs::canonical(installer_).parent_path().parent_path() / "Resources").string(); }

    // Runs a copy of the built bundle instead, with the test's trust lists where the build has
    // none, and without the graylist when asked.
    void useBundleCopy(bool withGrayList)
    {
        // Cleared first because one test can come here twice: the fixture's SetUp may have made a
        // full copy before the test asks for one without the graylist.
        const std::string bundle = dir_.path() + "/copy/TidewallInstaller.app";
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        // Three steps up from Contents/MacOS/TidewallInstaller, past MacOS and Contents, lead to
        // the bundle's own folder, which is copied whole.
        fs::copy(fs::canonical(installerLink).parent_path().parent_path().parent_path(), bundle, fs::copy_options::recursive);
        for (const char* list : {"whiteList.plist", "grayList.plist"}) {
            // A list that the build already ships is kept; without skip_existing, copy_file would
            // throw on it.
            fs::copy_file(std::string(TIDEWALL_FIXTURE_DIR "/installer/") + list, bundle + "/Contents/Resources/" + list,
                          fs::copy_options::skip_existing);
        }
        // Done after the lists are filled in, so the graylist is gone whether it came from the
        // build or from the fixtures.
        if (!withGrayList) {
            fs::remove(bundle + "/Contents/Resources/grayList.plist");
        }
        // resources() follows this path too, so later comparisons are made against the copy and
        // not the built bundle.
        installer_ = bundle + "/Contents/MacOS/TidewallInstaller";
    }

    // Starts the program in a fresh private mount namespace and leaves it running.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments, const SandboxOptions& options = {}) const
    {
        writeStandIns(options);
        const std::string standins = dir_.path() + "/standins";
        ProgramRun program;
        program.arguments = {options.program.empty() ? installer_ : options.program};
        program.arguments.insert(program.arguments.end(), arguments.begin(), arguments.end());
        program.environment = {"TIDEWALL_ROOT=" + root()};
        if (options.logMirroredByTheTest) {
            program.environment.push_back("TIDEWALL_LOG_STDERR=1");
        }
        program.environment.insert(program.environment.end(), options.environment.begin(), options.environment.end());
        if (options.user != 0) {
            program.asUser = options.user;
        }
        program.beforeExec = [this, standins, options] {
            // systemd looks booted (unless asked otherwise); pkexec and systemctl are the stand-ins.
            if (!enterStandInSystem(standins, systemctl_) || (!options.systemd && rmdir("/run/systemd/system") != 0)) {
                _exit(125);
            }
            if (options.umask) {
                umask(*options.umask);
            }
        };
        return std::make_unique<ChildProcess>(program);
    }

    Result run(const std::vector<std::string>& arguments, const SandboxOptions& options = {}) const
    {
        const ProgramResult ran = start(arguments, options)->wait();
        return {ran.signal ? 128 + ran.signal : ran.exitStatus, ran.standardOutput, ran.standardError};
    }

private:
    void writeStandIns(const SandboxOptions& options) const
    {
        const std::string standInBin = makeStandInFolders(dir_.path() + "/standins");
        systemctl_.succeedEveryVerb();
        if (!options.failingSystemctlVerb.empty()) {
            systemctl_.failVerb(options.failingSystemctlVerb, options.failingStatus);
        }

        const std::string pkexec = standInBin + "/pkexec";
        switch (options.pkexec) {
        case Pkexec::missing:
            mknod(pkexec.c_str(), S_IFCHR | 0000, makedev(0, 0)); // an overlay whiteout
            break;
        case Pkexec::notStartable:
            writeScript(pkexec, std::string("\x7f" "ELF not really", 14));
            break;
        case Pkexec::dismissed:
            writeScript(pkexec, "#!/bin/sh\nexit 126\n");
            break;
        case Pkexec::refused:
            writeScript(pkexec, "#!/bin/sh\nexit 127\n");
            break;
        case Pkexec::standIn:
            // Records its arguments and its parent, then waits to be released, so the test can
            // see that the installer has already ended while the request is still open.
            writeScript(pkexec, "#!/bin/sh\n"
                                    "printf '%s\\n' \"$@\" > " + records("pkexec.args") + "\n"
                                    "for i in $(seq 600); do [ -e " + records("release") + " ] && break; sleep 0.05; done\n"
                                    "ps -o ppid= -p $$ | tr -d ' ' > " + records("pkexec.ppid") + "\n"
                                    "touch " + records("pkexec.done") + "\n");
            break;
        }
    }

    TempDirectory dir_;
    SystemctlStandIn systemctl_{dir_.path() + "/systemctl"};
    std::string installer_ = installerLink;
};

// The files that end up in daemonDir() under the same names as in Resources. The launch plist is
// checked separately, as it goes to another folder.
const std::vector<std::string> shippedFiles = {"Tidewall", "tidewall-alert", "alertIcon.png", "whiteList.plist", "grayList.plist"};

bool waitForFile(const std::string& path)
{
    return eventually([&] { return fs::exists(path); }, std::chrono::seconds(30));
}

// Both actions report any failure with the same text; the cause is in the log.
void expectFailed(const Result& result)
{
    // The installer's -1, cut to eight bits.
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "\nTIDEWALL? ERROR: install failed\n\n");
}

// Leaves an installed tree and an empty systemctl record, so what a test sees next comes from its
// own run. It returns void because the fatal ASSERT macros need that.
void installFresh(const Sandbox& sandbox)
{
    const Result result = sandbox.run({"-install"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    sandbox.forgetSystemctlCalls();
}

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Whether only root can change the item itself: root's, and not writable by group or others.
::testing::AssertionResult rootOnly(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return ::testing::AssertionFailure() << path << " is missing";
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return ::testing::AssertionFailure() << path << " is owned by uid " << info.st_uid << " with mode " << std::oct
                                             << (info.st_mode & 07777);
    }
    return ::testing::AssertionSuccess();
}

// Makes a file immutable, so that not even root can change its owner, until the guard goes.
class ImmutableFile {
public:
    explicit ImmutableFile(std::string path) : path_(std::move(path)) { setImmutable(true); }
    ~ImmutableFile() { setImmutable(false); }
    bool holds() const { return holds_; }

private:
    void setImmutable(bool immutable)
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        holds_ = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0) {
            close(fd);
        }
    }

    std::string path_;
    bool holds_ = false;
};

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip during SetUp keeps the test body from running. The sandbox is a member, so it has
        // already been built by then, which needs no root.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for the private mount namespace";
        }
    }
    Sandbox sandbox;
};

// Cases that install. The built bundle ships the trust lists once they exist; until then the
// cases run a copy of it that carries the test's lists.
class InstallTest : public InstallerTest {
protected:
    void SetUp() override
    {
        // A skip in the base returns only from the base, so the lines below run even then; they
        // merely look at the bundle and copy it into the temporary folder.
        InstallerTest::SetUp();
        const std::string resources = sandbox.resources();
        // One absent list is enough to switch to the copy, which adds just the lists that are
        // absent.
        if (!fs::exists(resources + "/whiteList.plist") || !fs::exists(resources + "/grayList.plist")) {
            sandbox.useBundleCopy(true);
        }
    }
};

TEST_F(InstallTest, InstallOnCleanTreePlacesFilesOwnedByRootAndLoadsTheUnit)
{
    const Result result = sandbox.run({"-install"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "TIDEWALL?: install ok!\n");
    for (const std::string& name : shippedFiles) {
        const std::string path = sandbox.daemonDir() + "/" + name;
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(readWholeFile(path).value_or(""), readWholeFile(sandbox.resources() + "/" + name).value_or(""))
            << name;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
    }
    EXPECT_EQ(readWholeFile(sandbox.plist()).value_or(""),
              readWholeFile(sandbox.resources() + "/com.brightmoor.tidewall.plist").value_or(""));
    EXPECT_EQ(fs::status(sandbox.plist()).permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_NE(fs::status(sandbox.daemonDir() + "/Tidewall").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_directory(sandbox.at("/Library/Brightmoor")));
    // TIDEWALL_ROOT moves where files are written but not what they say: the unit names the final
    // path, without the staging prefix.
    EXPECT_THAT(readWholeFile(sandbox.at("/etc/systemd/system/com.brightmoor.tidewall.service")).value_or(""),
                HasSubstr("ExecStart=\"/Library/Brightmoor/Tidewall/Tidewall\""));
    // The order matters: systemd has to read the new unit file before it can enable and start it.
    EXPECT_THAT(sandbox.systemctlCalls(), ElementsAre("daemon-reload", "enable --now com.brightmoor.tidewall.service"));
}

TEST_F(InstallTest, ReinstallKeepsOnlyTheApprovalsAndGivesThemToRoot)
{
    installFresh(sandbox);
    const std::string approvals = sandbox.daemonDir() + "/approvedBinaries.plist";
    const std::string approvalsText = "<plist version=\"1.0\"><dict><key>/opt/x</key><string>id</string></dict></plist>\n";
    std::ofstream(approvals) << approvalsText;
    // Given to nobody so that ownership by root afterwards can only be the installer's work.
    ASSERT_EQ(chown(approvals.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(sandbox.daemonDir().c_str(), nobody, nobody), 0); // the directory is kept, so is its owner
    std::ofstream(sandbox.daemonDir() + "/installedApps.plist") << "baseline";
    // A folder bearing the name of the kept file, one level down: only the entry directly in the
    // daemon's folder is spared, so cache must go entirely.
    fs::create_directories(sandbox.daemonDir() + "/cache/approvedBinaries.plist");
    std::ofstream(sandbox.daemonDir() + "/Tidewall") << "an older daemon";

    const Result result = sandbox.run({"-install", "ignored-second-argument"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "TIDEWALL?: install ok!\n");
    EXPECT_EQ(readWholeFile(approvals).value_or(""), approvalsText);
    struct stat info {};
    ASSERT_EQ(stat(approvals.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    ASSERT_EQ(stat(sandbox.daemonDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_FALSE(fs::exists(sandbox.daemonDir() + "/installedApps.plist"));
    EXPECT_FALSE(fs::exists(sandbox.daemonDir() + "/cache"));
    EXPECT_EQ(readWholeFile(sandbox.daemonDir() + "/Tidewall").value_or(""),
              readWholeFile(sandbox.resources() + "/Tidewall").value_or(""));
    // The first two calls take the old installation down, the same pair that an uninstall makes;
    // the last two are those of a fresh install.
    EXPECT_THAT(sandbox.systemctlCalls(),
                ElementsAre("disable --now com.brightmoor.tidewall.service", "daemon-reload", "daemon-reload",
                            "enable --now com.brightmoor.tidewall.service"));
}

TEST_F(InstallTest, UninstallRemovesEveryTraceButTheMakersFolder)
{
    installFresh(sandbox);
    // Unlike a reinstall, an uninstall does not spare the approvals.
    std::ofstream(sandbox.daemonDir() + "/approvedBinaries.plist") << "approvals";
    fs::create_directories(sandbox.at("/Library/Tidewall/sub"));

    Result result = sandbox.run({"-uninstall"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "TIDEWALL?: uninstall ok!\n");
    EXPECT_FALSE(fs::exists(sandbox.plist()));
    EXPECT_FALSE(fs::exists(sandbox.daemonDir()));
    EXPECT_FALSE(fs::exists(sandbox.at("/Library/Tidewall")));
    EXPECT_FALSE(fs::exists(sandbox.at("/etc/systemd/system/com.brightmoor.tidewall.service")));
    // Gone because the plist was its only entry; the next test shows that another program's plist
    // survives.
    EXPECT_FALSE(fs::exists(sandbox.at("/Library/LaunchDaemons")));
    EXPECT_TRUE(fs::is_directory(sandbox.at("/Library/Brightmoor")));
    EXPECT_THAT(sandbox.systemctlCalls(), ElementsAre("disable --now com.brightmoor.tidewall.service", "daemon-reload"));

    // With nothing left, a second uninstall has nothing to do and still succeeds.
    result = sandbox.run({"-uninstall"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "TIDEWALL?: uninstall ok!\n");
}

TEST_F(InstallTest, UninstallLeavesOtherSoftwaresLaunchDaemons)
{
    installFresh(sandbox);
    const std::string other = sandbox.at("/Library/LaunchDaemons/org.example.other.plist");
    std::ofstream(other) << "other";

    const Result result = sandbox.run({"-uninstall"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(sandbox.plist()));
    EXPECT_EQ(readWholeFile(other).value_or(""), "other");
}

TEST_F(InstallTest, OldFolderAloneCountsAsInstalledAndIsRemovedByInstall)
{
    // Neither a plist nor a unit nor the current folder exists, so this folder is the only sign of
    // an earlier installation.
    sandbox.dir().write("root/Library/Tidewall/Tidewall", "old daemon");

    const Result result = sandbox.run({"-install"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(sandbox.at("/Library/Tidewall")));
    EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/Tidewall"));
}

// The bundle is checked whole before anything is removed: a reinstall from a bundle without
// its graylist leaves the earlier install as it was, running, and says why on the terminal.
TEST_F(InstallTest, BundleMissingAFileChangesNothingAndSaysWhy)
{
    installFresh(sandbox);
    const std::string earlierDaemon = readWholeFile(sandbox.daemonDir() + "/Tidewall").value_or("");
    sandbox.useBundleCopy(false);

    const Result result = sandbox.run({"-install"});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("failed to find " + sandbox.resources() + "/grayList.plist"));
    for (const std::string& name : shippedFiles) {
        EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/" + name)) << name;
    }
    EXPECT_EQ(readWholeFile(sandbox.daemonDir() + "/Tidewall").value_or(""), earlierDaemon);
    EXPECT_TRUE(fs::exists(sandbox.plist()));
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty()) << "the earlier daemon was never stopped";
}

// An upgrade that fails once the earlier install is gone (here: a launch-daemon property
// list systemd cannot be given) puts the earlier install back and starts it again.
TEST_F(InstallTest, AFailedUpgradePutsTheEarlierInstallBack)
{
    installFresh(sandbox);
    const std::string approvals = sandbox.daemonDir() + "/approvedBinaries.plist";
    std::ofstream(approvals) << "<plist version=\"1.0\"><dict><key>/opt/x</key><string>id</string></dict></plist>\n";
    std::ofstream(sandbox.daemonDir() + "/installedApps.plist") << "baseline";
    const std::string earlierPlist = readWholeFile(sandbox.plist()).value_or("");
    sandbox.useBundleCopy(true);
    std::ofstream(sandbox.resources() + "/com.brightmoor.tidewall.plist", std::ios::trunc) << "not a property list";

    const Result result = sandbox.run({"-install"});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("putting the earlier install back"));
    EXPECT_THAT(result.err, HasSubstr("the earlier install is back in place"));
    EXPECT_EQ(readWholeFile(sandbox.plist()).value_or(""), earlierPlist);
    EXPECT_EQ(readWholeFile(sandbox.daemonDir() + "/installedApps.plist").value_or(""), "baseline");
    EXPECT_TRUE(fs::exists(approvals));
    for (const std::string& name : shippedFiles) {
        EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/" + name)) << name;
    }
    EXPECT_FALSE(fs::exists(sandbox.at("/Library/Brightmoor/.Tidewall.earlier")));
    const auto calls = sandbox.systemctlCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "enable --now com.brightmoor.tidewall.service") << "running again";
}

// A read-only disk under the layout: the earlier install cannot be kept aside, so it is not
// touched at all (its unit stays enabled).
TEST_F(InstallTest, AReinstallOntoAReadOnlyDiskLeavesTheEarlierInstallRunning)
{
    ASSERT_TRUE(enterPrivateMountNamespace()); // the read-only mount is this test's alone
    installFresh(sandbox);
    ASSERT_EQ(mount(sandbox.at("/Library").c_str(), sandbox.at("/Library").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, sandbox.at("/Library").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    const Result result = sandbox.run({"-install"});
    umount2(sandbox.at("/Library").c_str(), MNT_DETACH);

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("failed to keep the earlier install"));
    EXPECT_THAT(result.err, HasSubstr("Read-only file system"));
    EXPECT_TRUE(fs::exists(sandbox.at("/etc/systemd/system/com.brightmoor.tidewall.service")));
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
}

// With the daemon gone nobody would ever ask about what it suspended: an uninstall resumes
// each listed process that is still that very one and stopped, with a line saying so; a
// reinstall keeps it stopped, and its list, for the next daemon to ask about.
TEST_F(InstallTest, UninstallResumesWhatTheDaemonLeftSuspended)
{
    installFresh(sandbox);
    ChildProcess stopped(ProgramRun{.arguments = {"/bin/sleep", "60"}});
    ASSERT_TRUE(eventually([&] { return platform::getProcessPath(stopped.pid()) == "/usr/bin/sleep"; },
                           std::chrono::seconds(10)));
    ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitForProcessState(stopped.pid(), 'T'));
    const SuspendedProcesses list(SuspendedProcesses::pathsUnder(sandbox.root()));
    ASSERT_TRUE(list.save({{platform::identifyProcess(stopped.pid()), {}, {"/home/a/1.doc"}}}));

    const Result reinstalled = sandbox.run({"-install"});
    ASSERT_EQ(reinstalled.status, 0) << reinstalled.err;
    EXPECT_EQ(processState(stopped.pid()), 'T');
    EXPECT_EQ(list.load().size(), 1u) << "kept in the daemon directory too";
    EXPECT_TRUE(fs::exists(list.paths.front()));

    const Result result = sandbox.run({"-uninstall"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("resumed " + std::to_string(stopped.pid()) + " (/usr/bin/sleep)"));
    EXPECT_TRUE(waitForProcessState(stopped.pid(), 'S'));
    stopped.sendSignal(SIGKILL);
}

// A second installer while one is at work: it fails at once, saying so, and changes nothing.
TEST_F(InstallTest, OnlyOneInstallerAtATime)
{
    installFresh(sandbox);
    const std::string lockFile = sandbox.at("/run/lock/com.brightmoor.tidewall.installer");
    fs::create_directories(fs::path(lockFile).parent_path());
    const int held = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0); // as the first installer holds it

    for (const char* action : {"-install", "-uninstall"}) {
        const Result result = sandbox.run({action});
        expectFailed(result);
        EXPECT_THAT(result.err, HasSubstr("another installer is already installing or uninstalling"));
    }
    close(held);
    for (const std::string& name : shippedFiles) {
        EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/" + name)) << name;
    }
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
    EXPECT_EQ(sandbox.run({"-install"}).status, 0) << "free again once the first one ends";
}

TEST_F(InstallTest, LoadFailingReportsTheStatusAndLeavesTheFiles)
{
    const Result result = sandbox.run({"-install"}, {.failingSystemctlVerb = "enable", .failingStatus = 1});

    expectFailed(result);
    // The newline belongs to the match, so that a status such as 12 would not pass for 1.
    EXPECT_THAT(result.err, HasSubstr("load'ing failed with 1\n"));
    EXPECT_LT(result.err.find("load'ing failed with 1"), result.err.find("failed to start daemon"));
    for (const std::string& name : shippedFiles) {
        EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::exists(sandbox.plist()));
}

TEST_F(InstallTest, UnloadFailingStillRemovesTheFiles)
{
    installFresh(sandbox);

    // Status 5 instead of the default 1 shows that the log carries systemctl's own status and not
    // a fixed number.
    const Result result = sandbox.run({"-uninstall"}, {.failingSystemctlVerb = "disable", .failingStatus = 5});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("unload'ing failed with 5\n"));
    EXPECT_THAT(result.err, HasSubstr("failed to stop daemon"));
    // A daemon that could not be stopped does not hold up the removal; the failure shows in the
    // exit status and the log.
    EXPECT_FALSE(fs::exists(sandbox.plist()));
    EXPECT_FALSE(fs::exists(sandbox.daemonDir()));
}

// Whatever the caller's umask, the bundle's own modes or the folders already there, every
// folder on the way to what systemd starts as root is root's alone after an install, and the
// files have the layout's modes.
struct FolderCase {
    const char* name;
    std::function<void(Sandbox&)> prepare;
    std::optional<mode_t> umask;
};

void PrintTo(const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class InstalledModesTest : public InstallTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(InstalledModesTest, OnlyRootCanChangeTheFoldersAndFilesHaveTheLayoutsModes)
{
    GetParam().prepare(sandbox);

    const Result result = sandbox.run({"-install"}, {.umask = GetParam().umask});

    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* folder : {"/Library", "/Library/Brightmoor", "/Library/Brightmoor/Tidewall", "/Library/LaunchDaemons",
                               "/etc", "/etc/systemd", "/etc/systemd/system"}) {
        EXPECT_TRUE(rootOnly(sandbox.at(folder)));
    }
    EXPECT_EQ(modeOf(sandbox.daemonDir() + "/Tidewall"), 0755u);
    for (const char* name : {"alertIcon.png", "whiteList.plist", "grayList.plist"}) {
        EXPECT_EQ(modeOf(sandbox.daemonDir() + "/" + name), 0644u) << name;
    }
    EXPECT_EQ(modeOf(sandbox.plist()), 0644u);
    EXPECT_EQ(modeOf(sandbox.at("/etc/systemd/system/com.brightmoor.tidewall.service")), 0644u);
}

void makeFolder(const Sandbox& sandbox, const std::string& layoutPath, mode_t mode, uid_t owner)
{
    fs::create_directories(sandbox.at(layoutPath));
    ASSERT_EQ(chmod(sandbox.at(layoutPath).c_str(), mode), 0);
    ASSERT_EQ(chown(sandbox.at(layoutPath).c_str(), owner, owner), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledModesTest,
    ::testing::Values(
        FolderCase{"CallerUmaskZero", [](Sandbox&) {}, 0},
        FolderCase{"BundleFilesWritableByAll",
                   [](Sandbox& sandbox) {
                       sandbox.useBundleCopy(true);
                       for (const auto& entry : fs::directory_iterator(sandbox.resources())) {
                           fs::permissions(entry.path(), fs::perms::all);
                       }
                   },
                   0},
        FolderCase{"FoldersOpenToOthersAreRepaired",
                   [](Sandbox& sandbox) {
                       makeFolder(sandbox, "/Library", 0777, nobody);
                       makeFolder(sandbox, "/Library/Brightmoor", 0775, 0);
                       makeFolder(sandbox, "/Library/Brightmoor/Tidewall", 0757, nobody);
                       makeFolder(sandbox, "/Library/LaunchDaemons", 01777, 0);
                       makeFolder(sandbox, "/etc/systemd/system", 0777, nobody);
                   },
                   std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(InstallTest, LinkOnTheDaemonsPathFailsTheInstallAndNothingGoesThroughIt)
{
    const std::string elsewhere = sandbox.dir().path() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(sandbox.at("/Library"));
    fs::create_directory_symlink(elsewhere, sandbox.at("/Library/Brightmoor"));

    const Result result = sandbox.run({"-install"});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("failed to create daemon's directory " + sandbox.daemonDir() + " (" +
                                      sandbox.at("/Library/Brightmoor") + " is a symbolic link)\n"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
}

TEST_F(InstallTest, NewDaemonFolderIsRootsBeforeAnythingIsCopied)
{
    // A maker's folder that hands its group to new folders; the install stops at the start.
    makeFolder(sandbox, "/Library/Brightmoor", 02755, 0);
    ASSERT_EQ(chown(sandbox.at("/Library/Brightmoor").c_str(), 0, nobody), 0);

    const Result result = sandbox.run({"-install"}, {.failingSystemctlVerb = "enable", .failingStatus = 1});

    expectFailed(result);
    struct stat info {};
    ASSERT_EQ(stat(sandbox.daemonDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, EntryThatCannotBeGivenToRootIsNamedAndNothingIsLoaded)
{
    installFresh(sandbox);
    const std::string approvals = sandbox.daemonDir() + "/approvedBinaries.plist";
    std::ofstream(approvals) << "<plist version=\"1.0\"><dict/></plist>\n";
    const ImmutableFile unchangeable(approvals);
    ASSERT_TRUE(unchangeable.holds());

    const Result result = sandbox.run({"-install"});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("failed to set " + approvals + ", to be owned by root\n"));
    EXPECT_THAT(sandbox.systemctlCalls(), Not(::testing::Contains("enable --now com.brightmoor.tidewall.service")));
}

TEST_F(InstallTest, WithoutSystemdInstallFailsWithMinusOneAndUninstallStillSucceeds)
{
    // Where no system log may exist, the cause is on the terminal all the same.
    Result result = sandbox.run({"-install"}, {.systemd = false, .logMirroredByTheTest = false});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("load'ing failed with -1\n"));

    // Nothing was ever loaded, so unloading has nothing to do.
    result = sandbox.run({"-uninstall"}, {.systemd = false});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "TIDEWALL?: uninstall ok!\n");
    EXPECT_FALSE(fs::exists(sandbox.plist()));
    EXPECT_FALSE(fs::exists(sandbox.daemonDir()));
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
}

struct CommandLineCase {
    const char* name;
    uid_t user;
    std::vector<std::string> arguments;
    std::string out;
};

class CommandLineTest : public InstallerTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, RefusesWithTheExactTextAndChangesNothing)
{
    const Result result = sandbox.run(GetParam().arguments, {.user = GetParam().user});

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, GetParam().out);
    // The sandbox creates this folder empty, so anything the installer staged would show up here.
    EXPECT_TRUE(fs::is_empty(sandbox.root()));
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
}

// The two -bogus cases fix the order of the checks: nobody is told that root is required, and only
// root learns that the option is invalid. -Install shows that options are matched by exact case.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"InstallWithoutRoot", nobody, {"-install"}, "\nTIDEWALL? ERROR: '-install' option, requires root\n\n"},
        CommandLineCase{"UninstallWithoutRoot", nobody, {"-uninstall"}, "\nTIDEWALL? ERROR: '-uninstall' option, requires root\n\n"},
        CommandLineCase{"InvalidWithoutRoot", nobody, {"-bogus"}, "\nTIDEWALL? ERROR: '-bogus' option, requires root\n\n"},
        CommandLineCase{"InvalidAsRoot", 0, {"-bogus"}, "\nTIDEWALL? ERROR: '-bogus', is an invalid option\n\n"},
        CommandLineCase{"OtherLetterCase", 0, {"-Install"}, "\nTIDEWALL? ERROR: '-Install', is an invalid option\n\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(InstallerTest, WindowStartWithoutRootAsksPkexecForItsOwnPathAndDoesNotWait)
{
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"-psn_0_12345"}}) {
        fs::remove(sandbox.records("release"));
        fs::remove(sandbox.records("pkexec.done"));

        const Result result = sandbox.run(arguments, {.user = nobody, .pkexec = Pkexec::standIn});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        ASSERT_TRUE(waitForFile(sandbox.records("pkexec.args")));
        // The arguments are recorded before the wait and this file after it, so here the request
        // is known to be open still.
        EXPECT_FALSE(fs::exists(sandbox.records("pkexec.done"))) << "the installer waited for pkexec";
        std::ofstream(sandbox.records("release"));
        ASSERT_TRUE(waitForFile(sandbox.records("pkexec.done")));
        // Exactly one argument, the resolved path: the link the installer was started by is not
        // passed on, and neither is -psn_0_12345.
        EXPECT_THAT(readLines(sandbox.records("pkexec.args")), ElementsAre(fs::canonical(installerLink).string()));
        // pkexec must find its caller alive, or it refuses to act.
        EXPECT_NE(readWholeFile(sandbox.records("pkexec.ppid")).value_or(""), "1\n");
        fs::remove(sandbox.records("pkexec.args"));
    }
}

TEST_F(InstallerTest, ElevationFailuresAreLogged)
{
    struct Case {
        Pkexec pkexec;
        int status; // 0 where pkexec started and only its end tells of the refusal
        std::string first;
    };
    for (const Case& failure : {Case{Pkexec::missing, 255, "AuthorizationCreate() failed with 2"},
                                Case{Pkexec::notStartable, 255, "AuthorizationExecuteWithPrivileges() failed with 8"},
                                Case{Pkexec::dismissed, 0, "AuthorizationExecuteWithPrivileges() failed with 126"},
                                Case{Pkexec::refused, 0, "AuthorizationExecuteWithPrivileges() failed with 127"}}) {
        const auto installer = sandbox.start({}, {.user = nobody, .pkexec = failure.pkexec});
        const ProgramResult ended = installer->wait();

        EXPECT_EQ(ended.exitStatus, failure.status) << failure.first;
        EXPECT_EQ(ended.standardOutput, "");
        // The request's child, which stays with pkexec, may report after the installer has ended.
        EXPECT_TRUE(eventually([&] { return installer->standardError().find("failed to spawn self as r00t") != std::string::npos; }))
            << failure.first;
        const std::string err = installer->standardError();
        EXPECT_THAT(err, HasSubstr(failure.first + "\n"));
        EXPECT_LT(err.find(failure.first), err.find("failed to spawn self as r00t"));
    }
}

// A window file that is missing or damaged must not leave an invisible root process behind:
// the installer says why on standard error and in the log, and ends with -1.
struct WindowFileCase {
    const char* name;
    const char* file;
    const char* renamedControl; // none: the file is removed
    bool unsupportedSystem;     // the error window is the one shown
};

void PrintTo(const WindowFileCase& c, std::ostream* out)
{
    *out << c.name;
}

class WindowFileTest : public InstallerTest, public ::testing::WithParamInterface<WindowFileCase> {};

TEST_P(WindowFileTest, EndsTheInstallerWithTheCause)
{
    const WindowFileCase& c = GetParam();
    sandbox.useBundleCopy(true);
    const std::string file = sandbox.resources() + "/" + c.file;
    if (c.renamedControl) {
        std::string text = readWholeFile(file).value_or("");
        const std::string name = std::string("name=\"") + c.renamedControl + "\"";
        ASSERT_NE(text.find(name), std::string::npos);
        text.replace(text.find(name), name.size(), std::string("name=\"") + c.renamedControl + "Renamed\"");
        std::ofstream(file, std::ios::trunc) << text;
    } else {
        fs::remove(file);
    }
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen"};
    if (c.unsupportedSystem) {
        environment.push_back("TIDEWALL_PLATFORM_VERSION=10.7.5");
    }

    const auto installer = sandbox.start({}, {.environment = environment});

    ASSERT_TRUE(eventually([&] { return installer->hasEnded(); }, std::chrono::seconds(30))) << installer->standardError();
    const ProgramResult ended = installer->wait();
    EXPECT_EQ(ended.exitStatus, 255);
    const std::string cause = "failed to show the installer's window (" + file + " is missing or damaged)";
    EXPECT_THAT(ended.standardError, HasSubstr("\nTIDEWALL? ERROR: " + cause + "\n"));
    EXPECT_THAT(ended.standardError, HasSubstr(" ERROR: : " + cause + "\n")); // the log line
}

INSTANTIATE_TEST_SUITE_P(
    Damage, WindowFileTest,
    ::testing::Values(WindowFileCase{"ConfigureWindowMissing", "ConfigureWindowController.ui", nullptr, false},
                      WindowFileCase{"ConfigureWindowControlRenamed", "ConfigureWindowController.ui", "statusMsg", false},
                      WindowFileCase{"ErrorWindowMissing", "ErrorWindowController.ui", nullptr, true},
                      WindowFileCase{"ErrorWindowControlRenamed", "ErrorWindowController.ui", "closeButton", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

#ifdef TIDEWALL_INSTALLER_CRASH_DRIVER
// A real crash of a work-pool thread in the window mode: the error window's "Exit" ends the
// process although the crashed thread stays parked (and, during the install, the configure
// window refuses to close).
struct PoolCrashCase {
    const char* kind;
    int signal;
};

void PrintTo(const PoolCrashCase& c, std::ostream* out)
{
    *out << c.kind;
}

class PoolCrashTest : public InstallerTest, public ::testing::WithParamInterface<PoolCrashCase> {};

TEST_P(PoolCrashTest, ExitEndsTheInstaller)
{
    const auto driver = sandbox.start({GetParam().kind}, {.environment = {"QT_QPA_PLATFORM=offscreen"},
                                                          .program = TIDEWALL_INSTALLER_CRASH_DRIVER});

    ASSERT_TRUE(eventually([&] { return driver->hasEnded(); }, std::chrono::seconds(60))) << driver->standardError();
    const ProgramResult ended = driver->wait();
    EXPECT_EQ(ended.exitStatus, 255) << ended.standardError;
    EXPECT_THAT(ended.standardError, HasSubstr("unhandled exception caught, si_signo: " + std::to_string(GetParam().signal) + " "));
    EXPECT_THAT(ended.standardError, Not(HasSubstr("driver:")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PoolCrashTest,
                         ::testing::Values(PoolCrashCase{"fault-while-installing", SIGBUS},
                                           PoolCrashCase{"fault-after-install", SIGSEGV}),
                         [](const auto& testCase) {
                             std::string name = testCase.param.kind;
                             std::erase(name, '-');
                             return name;
                         });
#endif

} // namespace
