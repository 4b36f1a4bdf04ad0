// The real build/bin/TidewallInstaller on the command line, as root and as an ordinary user,
// inside a private mount namespace: the installed layout is staged under TIDEWALL_ROOT, systemd
// is made to look booted (a tmpfs on /run/systemd), and systemctl and pkexec are stand-ins that
// record how they were called.
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FileLines.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/StandInSystem.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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

// The two failing states break at different steps: missing hides any pkexec of the host, so it
// cannot be found, while notStartable leaves a file that is found but that the kernel will not
// execute.
enum class Pkexec { missing, notStartable, standIn };

// Every default describes the plain case, so a test names only what differs. A user of 0 means
// that run() does not switch user at all.
struct SandboxOptions {
    uid_t user = 0;
    std::string failingSystemctlVerb; // the systemctl verb that fails, if any
    int failingStatus = 1;
    Pkexec pkexec = Pkexec::missing;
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

    Result run(const std::vector<std::string>& arguments, const SandboxOptions& options = {}) const
    {
        writeStandIns(options);
        const std::string standins = dir_.path() + "/standins";
        ProgramRun program;
        program.arguments = {installer_};
        program.arguments.insert(program.arguments.end(), arguments.begin(), arguments.end());
        program.environment = {"TIDEWALL_LOG_STDERR=1", "TIDEWALL_ROOT=" + root()};
        if (options.user != 0) {
            program.asUser = options.user;
        }
        program.beforeExec = [this, standins] {
            // systemd looks booted; pkexec and systemctl are the stand-ins.
            if (!enterStandInSystem(standins, systemctl_)) {
                // A status that no test expects, so a sandbox that could not be set up is not
                // mistaken for an answer of the installer, which the tests expect to be 0 or 255.
                _exit(125);
            }
        };
        const ProgramResult ran = runProgram(program);
        // A process ended by signal 11 gives 139, as in a shell. An exit with -1 arrives as 255,
        // since only the low eight bits of an exit status are kept.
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
            // In an overlay, a character device numbered 0:0 hides the file of that name in the
            // layer below, so the case holds on machines with pkexec installed.
            mknod(pkexec.c_str(), S_IFCHR | 0000, makedev(0, 0)); // an overlay whiteout
            break;
        case Pkexec::notStartable:
            // The file begins like an ELF binary but has no valid header, so executing it fails.
            // The literal is split because E is a hex digit and would otherwise be read as part of
            // the \x escape.
            writeScript(pkexec, std::string("\x7f" "ELF not really", 14));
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

TEST_F(InstallTest, BundleWithoutGraylistCopiesTheRestAndLoadsNothing)
{
    sandbox.useBundleCopy(false);

    const Result result = sandbox.run({"-install"});

    expectFailed(result);
    EXPECT_THAT(result.err, HasSubstr("failed to find " + sandbox.resources() + "/grayList.plist"));
    for (const char* name : {"Tidewall", "tidewall-alert", "alertIcon.png", "whiteList.plist"}) {
        EXPECT_TRUE(fs::exists(sandbox.daemonDir() + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::exists(sandbox.plist()));
    EXPECT_FALSE(fs::exists(sandbox.daemonDir() + "/grayList.plist"));
    // Not even daemon-reload is called: one absent file stops the install before systemd is
    // involved, yet the files already copied are not rolled back.
    EXPECT_THAT(sandbox.systemctlCalls(), IsEmpty());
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

TEST_F(InstallerTest, ElevationFailuresAreLoggedAndEndWithMinusOne)
{
    struct Case {
        Pkexec pkexec;
        std::string first;
    };
    // The numbers are Linux errno values: 2, ENOENT, for the hidden pkexec, and 8, ENOEXEC, for
    // the file that cannot be executed.
    for (const Case& failure : {Case{Pkexec::missing, "AuthorizationCreate() failed with 2"},
                                Case{Pkexec::notStartable, "AuthorizationExecuteWithPrivileges() failed with 8"}}) {
        const Result result = sandbox.run({}, {.user = nobody, .pkexec = failure.pkexec});

        EXPECT_EQ(result.status, 255);
        // A window start has no terminal text to give, so its failure shows only in the log and
        // the status, unlike a refused command-line option.
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, HasSubstr(failure.first + "\n"));
        EXPECT_LT(result.err.find(failure.first), result.err.find("failed to spawn self as r00t"));
    }
}

} // namespace
