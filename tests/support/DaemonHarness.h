#pragma once
// Runs the real daemon (or any program) as root against a staged machine, without touching the
// host. Constructing a DaemonHarness moves the whole test process, for good, into a private
// mount namespace (so use one harness per test process; CTest runs every test in its own
// process), and stages there:
//   - TIDEWALL_ROOT: an empty temporary tree (root()), set in the test's environment too, so the
//     layout functions called by the test name the same files as the daemon;
//   - /run: a tmpfs. With Options::logind, /run/systemd/{system,seats,sessions,users,machines}
//     exist, so sd_booted() and sd-login believe systemd and logind run; seat0 and sessions are
//     written by rename, as logind does (stageSession, activateSession, ...). Without it, /run
//     holds no systemd state and the utmp file (/run/utmp, writeUtmp) is the console source;
//   - /dev: a tmpfs with null, zero, full, random, urandom and tty bound back from the host,
//     the fd/stdin/stdout/stderr links, /dev/shm, and /dev/log: a datagram socket whose lines
//     (the real syslog() output of every process in the namespace) the harness collects;
//   - /usr/bin/systemctl (= /bin/systemctl): a stand-in that records its arguments
//     (systemctlCalls) and fails a chosen verb (failSystemctl);
//   - /etc/passwd: the host's plus the users added with addUser;
//   - login sessions by control group, as logind ties a process to its session: joinSession
//     moves a process into <slice>/user.slice/user-UID.slice/session-ID.scope, under a slice
//     of the harness's own at the top of the hierarchy sd-login reads, removed at the end;
//   - /var/lib/dpkg: the host's, seen through an overlay, plus a package that lists the
//     test's notification server (UserNotificationServer), so the daemon trusts it as a
//     desktop user's packaged server.
// Programs started through it get TIDEWALL_ROOT and no TIDEWALL_LOG_STDERR unless asked.
#include "tests/support/ChildProcess.h"
#include "tests/support/SystemctlStandIn.h"
#include "tests/support/TempDirectory.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// One datagram received at /dev/log: "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE".
struct SyslogLine {
    int priority = -1;   // facility * 8 + level
    std::string tag;     // the program's name unless it called openlog
    std::string message; // as sent, a trailing line end included
};

class DaemonHarness {
public:
    struct Options {
        bool logind = true; // false: neither systemd nor logind runs; utmp stands in
    };

    // True when the process may stage (root); tests GTEST_SKIP otherwise.
    static bool available();

    DaemonHarness() : DaemonHarness(Options{}) {}
    explicit DaemonHarness(Options options);
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // The staged TIDEWALL_ROOT, and a path under it ("/Library/..." -> root()+"/Library/...").
    const std::string& root() const { return root_.path(); }
    std::string rooted(const std::string& absolutePath) const { return root() + absolutePath; }
    // Copies the installer's launch-daemon property list into the staged layout; returns its path.
    std::string stageLaunchDaemonPlist() const;
    // Copies the trust lists the installer ships (whitelist, graylist) into the daemon's
    // directory, as an installed machine has them.
    void stageShippedTrustLists() const;

    // build/bin/Tidewall, and a ProgramRun for it with the staged environment plus extra
    // "NAME=value" entries.
    static std::string daemonPath();
    ProgramRun daemonRun(const std::vector<std::string>& arguments = {},
                         const std::vector<std::string>& environment = {}) const;
    // Any program, with the same staged environment.
    ProgramRun programRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) const;
    // An unprivileged user (nobody) for ProgramRun::asUser.
    static uid_t unprivilegedUser();

    // --- system log ---
    // Every line received so far, in order of arrival.
    std::vector<SyslogLine> syslogLines() const;
    // Waits (up to timeout) for a line, at index from or later, whose message contains text;
    // returns it, or none on time-out.
    std::optional<SyslogLine> waitForLog(const std::string& text, size_t from = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The messages of every line that contains text.
    std::vector<std::string> logMessagesContaining(const std::string& text) const;

    // --- console: logind ---
    // Writes /run/systemd/sessions/ID for uid with the class ("user", "greeter", ...).
    void stageSession(const std::string& id, uid_t uid, const std::string& sessionClass = "user") const;
    void removeSession(const std::string& id) const;
    // Rewrites /run/systemd/seats/seat0 with the session active, or with none active.
    void activateSession(const std::string& id, uid_t uid) const;
    void deactivateSeat() const;

    // Moves pid into session id of uid (its scope made when first needed), as if the process
    // had been started in that session.
    void joinSession(pid_t pid, const std::string& id, uid_t uid);
    // Moves pid into uid's own service manager, as a service it started.
    void joinUserManager(pid_t pid, uid_t uid);
    // Writes /run/systemd/users/UID with id as the user's display session.
    void setDisplaySession(uid_t uid, const std::string& id) const;

    // --- console: utmp (Options::logind false) ---
    struct UtmpLogin {
        std::string user;
        std::string line;       // "tty1", "pts/0", ":0"
        std::string host;       // "" local, ":0" a terminal on the local display, "10.0.0.2" remote
        pid_t pid;              // must be a live process to count
        bool loggedIn = true;   // false: a DEAD_PROCESS record
        long long seconds = 0;  // the login time (ut_tv); later logins win
    };
    void writeUtmp(const std::vector<UtmpLogin>& logins) const;

    // --- users ---
    // Adds NAME:x:UID:UID to the namespace's /etc/passwd, with that home ("/nonexistent": none).
    void addUser(const std::string& name, uid_t uid, const std::string& home = "/nonexistent");

    // --- systemctl stand-in ---
    std::vector<std::string> systemctlCalls() const { return systemctl_.calls(); }
    void failSystemctl(const std::string& verb, int status) const { systemctl_.failVerb(verb, status); }

private:
    void stageDev();
    void stageRun(bool logind);
    void stageSystemctl();
    void stagePackagedNotificationServer();
    void readSyslog();
    void joinControlGroup(pid_t pid, const std::string& relativePath);
    void removeControlGroups();
    void drainSyslogLocked() const;

    TempDirectory work_; // the systemctl stand-in, the passwd copy
    TempDirectory root_;
    SystemctlStandIn systemctl_{work_.path() + "/systemctl"};
    int syslogSocket_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex linesLock_;
    mutable std::condition_variable linesChanged_;
    mutable std::vector<SyslogLine> lines_;
    std::string passwd_;
    bool passwdBound_ = false;
    std::vector<std::string> mounted_; // what the destructor unmounts, newest last
    std::string hierarchy_;            // where sd-login reads control groups; empty until needed
    std::vector<std::string> controlGroups_; // made by joinControlGroup, newest last
};
