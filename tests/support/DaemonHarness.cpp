#include "tests/support/DaemonHarness.h"

#include "tests/support/OrphanedShell.h"

#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Platform/FileDigest.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/UserNotificationServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utmpx.h>

namespace fs = std::filesystem;

namespace {

// Adds the text of errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("DaemonHarness: " + what + " (" + std::strerror(errno) + ")");
}

// By rename, as logind writes its state, so a reader never sees half a file.
void writeByRename(const std::string& path, const std::string& contents)
{
    if (!writeFileAtomically(path, contents)) {
        fail("writing " + path);
    }
}

// For "<30>Jan  2 03:04:05 app[12]: ready", the '>' is at 3, so the priority is 30 and the tag
// starts at 4 + 16 = 20. The text up to the next ": " is "app[12]", cut at the bracket to "app",
// and the message is "ready".
SyslogLine parseSyslog(const std::string& raw)
{
    SyslogLine line;
    const size_t close = raw.find('>');
    // Text without a priority is kept whole as the message, with priority -1 and no tag, so no
    // datagram is lost.
    if (raw.empty() || raw[0] != '<' || close == std::string::npos) {
        line.message = raw;
        return line;
    }
    line.priority = std::atoi(raw.substr(1, close - 1).c_str());
    // "Mmm dd hh:mm:ss " follows the priority.
    const size_t tagStart = std::min(raw.size(), close + 1 + 16);
    // tagStart is capped at the length, so a datagram that ends early gives an empty message where
    // substr would otherwise throw.
    const size_t colon = raw.find(": ", tagStart);
    if (colon == std::string::npos) {
        line.message = raw.substr(tagStart);
        return line;
    }
    line.tag = raw.substr(tagStart, colon - tagStart);
    if (const size_t bracket = line.tag.find('['); bracket != std::string::npos) {
        line.tag.resize(bracket);
    }
    line.message = raw.substr(colon + 2);
    return line;
}

} // namespace

bool DaemonHarness::available()
{
    return geteuid() == 0;
}

DaemonHarness::DaemonHarness(Options options)
{
    if (!enterPrivateMountNamespace()) {
        fail("cannot enter a private mount namespace");
    }
    stageDev();
    stageRun(options.logind);
    stageSystemctl();
    stagePackagedNotificationServer();
    passwd_ = readWholeFile("/etc/passwd").value_or("");
    setenv("TIDEWALL_ROOT", root().c_str(), 1);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    reader_ = std::thread([this] { readSyslog(); });
    // Before any daemon runs, so that the shells it starts have no program of the test's own
    // among their ancestors as the daemon sees them.
    prepareOrphanedShells();
}

DaemonHarness::~DaemonHarness()
{
    const char stop = 1;
    if (write(stopPipe_[1], &stop, 1) != 1) {
        std::perror("DaemonHarness: stopping the log reader");
    }
    reader_.join();
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    close(syslogSocket_);
    unsetenv("TIDEWALL_ROOT");
    removeControlGroups();
    // Undo the staging, newest first, so a later harness in this process starts from the same state.
    for (auto target = mounted_.rbegin(); target != mounted_.rend(); ++target) {
        umount2(target->c_str(), MNT_DETACH);
    }
}

// Builds the new /dev on a staging tmpfs while the host's nodes are still visible, then moves it
// over /dev in one step.
void DaemonHarness::stageDev()
{
    const std::string staging = work_.path() + "/dev";
    if (!mountTmpfs(staging)) {
        fail("tmpfs for /dev");
    }
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string target = staging + "/" + node;
        // A bind mount needs an existing target, so an empty file is made for the node to cover.
        std::ofstream(target).close();
        if (!bindMount(std::string("/dev/") + node, target)) {
            fail(std::string("binding /dev/") + node);
        }
    }
    const std::pair<const char*, const char*> links[] = {
        {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, staging + "/" + name);
    }
    fs::create_directory(staging + "/shm");
    // Set by chmod because the mode given at creation is subject to the umask; 01777 lets every
    // user create files but remove only their own.
    chmod((staging + "/shm").c_str(), 01777);

    syslogSocket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = staging + "/log";
    // sun_path must hold the ending null as well: with its 108 bytes on Linux, 107 characters is
    // the longest path accepted.
    if (syslogSocket_ < 0 || socketPath.size() >= sizeof address.sun_path) {
        fail("syslog socket");
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    if (bind(syslogSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("binding the syslog socket");
    }
    chmod(socketPath.c_str(), 0666); // unprivileged programs log too
    // The move takes the bound nodes and the socket along, so the socket bound under the staging
    // path now answers at /dev/log.
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
        fail("moving the staged /dev into place");
    }
    mounted_.push_back("/dev");
}

void DaemonHarness::stageRun(bool logind)
{
    if (!mountTmpfs("/run")) {
        fail("tmpfs for /run");
    }
    mounted_.push_back("/run");
    if (logind) {
        for (const char* directory : {"system", "seats", "sessions", "users", "machines"}) {
            fs::create_directories(std::string("/run/systemd/") + directory);
        }
        // Needs the seats directory made above. The console starts with a seat but nobody at it.
        deactivateSeat();
    }
}

void DaemonHarness::stageSystemctl()
{
    // The bind needs a file that exists, so /bin/systemctl is the fallback where /usr/bin has
    // none.
    const std::string target = fs::exists("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl";
    if (!bindMount(systemctl_.program(), target)) {
        fail("binding the systemctl stand-in over " + target + " (is the systemd package installed?)");
    }
    mounted_.push_back(target);
}

// The test's notification server is vouched for as a user's packaged server would be: dpkg's
// database, seen through an overlay, gains a package that lists the helper with its digest.
void DaemonHarness::stagePackagedNotificationServer()
{
    const std::string database = "/var/lib/dpkg";
    const std::string upper = work_.path() + "/dpkg-upper", scratch = work_.path() + "/dpkg-work";
    fs::create_directories(upper + "/info");
    fs::create_directories(scratch);
    const std::string program = UserNotificationServer::programPath();
    const std::string name = "tidewall-test-notifications";
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    const auto digest = fd >= 0 ? platform::digestOfFile(fd, platform::DigestAlgorithm::md5) : std::nullopt;
    if (fd >= 0) {
        close(fd);
    }
    if (!digest) {
        fail("reading " + program);
    }
    std::string hex;
    for (const unsigned char byte : *digest) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    const std::string status = readWholeFile(database + "/status").value_or("");
    const bool written =
        writeFileAtomically(upper + "/status", status + (status.empty() || status.ends_with("\n\n") ? "" : "\n") +
                                                   "Package: " + name + "\nStatus: install ok installed\n"
                                                   "Architecture: all\nVersion: 1\n\n", 0644) &&
        writeFileAtomically(upper + "/info/" + name + ".list", program + "\n", 0644) &&
        writeFileAtomically(upper + "/info/" + name + ".md5sums", hex + "  " + program.substr(1) + "\n", 0644);
    const std::string options = "lowerdir=" + database + ",upperdir=" + upper + ",workdir=" + scratch;
    if (!written || mount("overlay", database.c_str(), "overlay", 0, options.c_str()) != 0) {
        fail("staging a package database with the test's notification server (" + std::string(std::strerror(errno)) + ")");
    }
    mounted_.push_back(database);
}

// Both the reader thread and every query drain the socket under the lock, so a query sees every
// line sent before it, and a busy program never blocks on a full socket queue.
void DaemonHarness::drainSyslogLocked() const
{
    char buffer[65536];
    for (;;) {
        // Each call takes one datagram, which is one line. With MSG_DONTWAIT an empty queue gives
        // -1 and ends the loop, so the lock is never held while waiting for input.
        const ssize_t count = recv(syslogSocket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0) {
            return;
        }
        lines_.push_back(parseSyslog(std::string(buffer, static_cast<size_t>(count))));
        linesChanged_.notify_all();
    }
}

void DaemonHarness::readSyslog()
{
    for (;;) {
        // Polled without the lock, so queries can run while the thread sleeps.
        pollfd watched[2] = {{syslogSocket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the loop merely drains what is there
        // and polls again.
        if (poll(watched, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Looked at before the socket, so a steady flow of log lines cannot put off the stop.
        if (watched[1].revents) {
            return;
        }
        // A query may have emptied the socket since poll returned; the drain then finds nothing
        // and returns.
        std::lock_guard guard(linesLock_);
        drainSyslogLocked();
    }
}

std::string DaemonHarness::stageLaunchDaemonPlist() const
{
    const std::string plist = layout::launchDaemonPlist();
    fs::create_directories(fs::path(plist).parent_path());
    // Overwriting lets a test call this again to restore the shipped text after changing the
    // staged copy.
    fs::copy_file(std::string(TIDEWALL_SOURCE_DIR "/Installer/Resources/").append(layout::launchDaemonPlistName), plist,
                  fs::copy_options::overwrite_existing);
    return plist;
}

void DaemonHarness::stageShippedTrustLists() const
{
    for (const std::string_view name : {layout::whiteListName, layout::grayListName}) {
        const std::string list = layout::daemonFile(name);
        fs::create_directories(fs::path(list).parent_path());
        fs::copy_file(std::string(TIDEWALL_SOURCE_DIR "/Installer/Resources/").append(name), list,
                      fs::copy_options::overwrite_existing);
    }
}

std::string DaemonHarness::daemonPath()
{
    return std::string(TIDEWALL_BIN_DIR "/").append(layout::daemonName);
}

ProgramRun DaemonHarness::programRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment) const
{
    ProgramRun run;
    run.arguments = argv;
    run.environment = {"TIDEWALL_ROOT=" + root(), "TIDEWALL_LOG_STDERR", "TIDEWALL_PLATFORM_VERSION"};
    // ChildProcess applies entries in order, so these win: "TIDEWALL_LOG_STDERR=1" here sets the
    // variable again after the bare name above removed it.
    run.environment.insert(run.environment.end(), environment.begin(), environment.end());
    return run;
}

ProgramRun DaemonHarness::daemonRun(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) const
{
    std::vector<std::string> argv{daemonPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return programRun(argv, environment);
}

uid_t DaemonHarness::unprivilegedUser()
{
    // The id needs no passwd entry: ChildProcess falls back to the group with the same number.
    return 65534;
}

std::vector<SyslogLine> DaemonHarness::syslogLines() const
{
    // The result is a copy, so the caller can walk it while the reader goes on appending.
    std::lock_guard guard(linesLock_);
    drainSyslogLocked();
    return lines_;
}

// To match only new lines, take syslogLines().size() before the action and pass it as from: with 3
// lines so far, the search starts at index 3.
std::optional<SyslogLine> DaemonHarness::waitForLog(const std::string& text, size_t from, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(linesLock_);
    drainSyslogLocked();
    std::optional<SyslogLine> found;
    // The test runs once before any waiting, so a line already received returns at once. While
    // waiting, the lock is released, which lets the reader append lines and notify.
    linesChanged_.wait_for(guard, timeout, [&] {
        for (size_t index = from; index < lines_.size(); ++index) {
            if (lines_[index].message.find(text) != std::string::npos) {
                found = lines_[index];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> DaemonHarness::logMessagesContaining(const std::string& text) const
{
    std::vector<std::string> messages;
    for (const SyslogLine& line : syslogLines()) {
        if (line.message.find(text) != std::string::npos) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

void DaemonHarness::stageSession(const std::string& id, uid_t uid, const std::string& sessionClass) const
{
    // This alone does not put the session at the console: seat0 names it only after
    // activateSession is called with the same id.
    writeByRename("/run/systemd/sessions/" + id, "UID=" + std::to_string(uid) + "\nUSER=" + std::to_string(uid) +
                                                     "\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=" + sessionClass +
                                                     "\nSEAT=seat0\nVTNR=1\n");
}

void DaemonHarness::removeSession(const std::string& id) const
{
    // A missing file is no error. If seat0 names this session it still does afterwards, until the
    // seat is rewritten.
    fs::remove("/run/systemd/sessions/" + id);
}

void DaemonHarness::activateSession(const std::string& id, uid_t uid) const
{
    // The whole seat file is replaced, so the session given becomes the only one listed and any
    // earlier one drops out.
    writeByRename("/run/systemd/seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=" + id +
                                                  "\nACTIVE_UID=" + std::to_string(uid) + "\nSESSIONS=" + id +
                                                  "\nUIDS=" + std::to_string(uid) + "\n");
}

void DaemonHarness::deactivateSeat() const
{
    // Having no ACTIVE line is what says that no session is active.
    writeByRename("/run/systemd/seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n");
}

namespace {

bool isFileSystem(const char* path, long type)
{
    struct statfs status {};
    return statfs(path, &status) == 0 && static_cast<long>(status.f_type) == type;
}

// The hierarchy sd-login reads a process's unit from: the unified one, mounted on
// /sys/fs/cgroup or beside the others on .../unified, else the named systemd hierarchy.
std::string sessionHierarchy()
{
    if (isFileSystem("/sys/fs/cgroup", CGROUP2_SUPER_MAGIC)) {
        return "/sys/fs/cgroup";
    }
    if (isFileSystem("/sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC)) {
        return "/sys/fs/cgroup/unified";
    }
    return "/sys/fs/cgroup/systemd";
}

void moveIntoControlGroup(const std::string& group, pid_t pid)
{
    std::ofstream procs(group + "/cgroup.procs");
    procs << pid << std::flush;
    if (!procs) {
        fail("moving process " + std::to_string(pid) + " into " + group);
    }
}

} // namespace

void DaemonHarness::joinControlGroup(pid_t pid, const std::string& relativePath)
{
    if (hierarchy_.empty()) {
        hierarchy_ = sessionHierarchy();
    }
    // Slices are skipped when a unit is read from a path, so the harness's own one is too.
    std::string group = hierarchy_;
    for (const fs::path& part : fs::path("tidewall-test-" + std::to_string(getpid()) + ".slice") / relativePath) {
        group.append("/").append(part.string());
        if (std::find(controlGroups_.begin(), controlGroups_.end(), group) == controlGroups_.end()) {
            if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
                fail("making the control group " + group);
            }
            controlGroups_.push_back(group);
        }
    }
    moveIntoControlGroup(group, pid);
}

void DaemonHarness::removeControlGroups()
{
    for (auto group = controlGroups_.rbegin(); group != controlGroups_.rend(); ++group) {
        // A process still in it (one a test left running) goes back to the top.
        std::ifstream procs(*group + "/cgroup.procs");
        for (pid_t pid; procs >> pid;) {
            std::ofstream(hierarchy_ + "/cgroup.procs") << pid << std::flush;
        }
        if (rmdir(group->c_str()) != 0) {
            std::perror(("DaemonHarness: removing the control group " + *group).c_str());
        }
    }
    controlGroups_.clear();
}

void DaemonHarness::joinSession(pid_t pid, const std::string& id, uid_t uid)
{
    joinControlGroup(pid, "user.slice/user-" + std::to_string(uid) + ".slice/session-" + id + ".scope");
}

void DaemonHarness::joinUserManager(pid_t pid, uid_t uid)
{
    const std::string user = std::to_string(uid);
    joinControlGroup(pid, "user.slice/user-" + user + ".slice/user@" + user + ".service/app.slice/notifications.service");
}

void DaemonHarness::setDisplaySession(uid_t uid, const std::string& id) const
{
    writeByRename("/run/systemd/users/" + std::to_string(uid), "NAME=" + std::to_string(uid) + "\nSTATE=active\nDISPLAY=" + id +
                                                                  "\nSESSIONS=" + id + "\n");
}

void DaemonHarness::writeUtmp(const std::vector<UtmpLogin>& logins) const
{
    // The records given replace the whole file, so pass every login that should remain; an empty
    // list leaves an empty file.
    std::string records;
    for (const UtmpLogin& login : logins) {
        utmpx entry{};
        entry.ut_type = login.loggedIn ? USER_PROCESS : DEAD_PROCESS;
        entry.ut_pid = login.pid;
        // utmp fields need no ending null: a name as long as the field fills it, a longer one is
        // cut, and a shorter one is padded with zeros.
        std::strncpy(entry.ut_user, login.user.c_str(), sizeof entry.ut_user);
        std::strncpy(entry.ut_line, login.line.c_str(), sizeof entry.ut_line);
        std::strncpy(entry.ut_host, login.host.c_str(), sizeof entry.ut_host);
        entry.ut_tv.tv_sec = static_cast<int32_t>(login.seconds);
        records.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    // In place, as login tools update it.
    std::ofstream out("/run/utmp", std::ios::binary | std::ios::trunc);
    out << records;
}

void DaemonHarness::addUser(const std::string& name, uid_t uid, const std::string& home)
{
    passwd_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + home + ":/usr/sbin/nologin\n";
    const std::string copy = work_.path() + "/passwd";
    {
        std::ofstream out(copy, std::ios::trunc);
        out << passwd_;
    }
    chmod(copy.c_str(), 0644);
    if (passwdBound_) {
        umount2("/etc/passwd", MNT_DETACH); // the earlier copy
        mounted_.pop_back();
    }
    if (!bindMount(copy, "/etc/passwd")) {
        fail("binding the staged /etc/passwd");
    }
    passwdBound_ = true;
    mounted_.push_back("/etc/passwd");
}
