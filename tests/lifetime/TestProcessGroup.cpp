// Linked into every test program: as it starts, before anything else runs, the program moves
// into a cgroup of its own (below the one it was started in) and leaves a watcher outside that
// group, which kills whatever is left in it once the program has ended and removes it. So
// nothing a test starts outlives it, however it ends (a failed assertion, a crash, its time
// running out) and wherever its processes went: a keeper or a program the daemon under test
// left stopped, a family that a faulty answer did not kill, an orphaned shell, a bus daemon.
//
// Where no cgroup can be made (not root, no cgroup2 mounted) the program runs as it is; as
// root that is said once on stderr.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Where the cgroup2 hierarchy is mounted, from /proc/self/mountinfo ("" when it is not).
std::string unifiedHierarchyMount()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (root == "/") {
            return mountPoint;
        }
    }
    return {};
}

// This process's cgroup in that hierarchy (the "0::" line of /proc/self/cgroup).
std::string ownGroup()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.starts_with("0::")) {
            return line.substr(3);
        }
    }
    return {};
}

bool writeText(const std::string& path, const char* text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t length = static_cast<ssize_t>(std::char_traits<char>::length(text));
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    return written;
}

// Until the kernel says it holds no process (a group that cannot be read holds none).
bool populated(const std::string& group)
{
    std::ifstream events(group + "/cgroup.events");
    std::string line;
    bool known = false;
    while (std::getline(events, line)) {
        known = true;
        if (line == "populated 0") {
            return false;
        }
    }
    return known;
}

void pause10ms()
{
    const timespec interval{0, 10'000'000};
    nanosleep(&interval, nullptr);
}

// SIGKILL to every member, the way kernels without cgroup.kill allow: again until none is
// left, since a member may fork meanwhile.
void killEachMember(const std::string& group)
{
    for (int round = 0; round < 1000; ++round) {
        std::ifstream members(group + "/cgroup.procs");
        pid_t pid = 0;
        bool any = false;
        while (members >> pid) {
            any = true;
            kill(pid, SIGKILL);
        }
        if (!any) {
            return;
        }
        pause10ms();
    }
}

// The watcher: waits for the test program's end, then empties the group and removes it.
[[noreturn]] void watch(int testProgram, const std::string& group)
{
    setsid(); // out of the test's process group, which a runner may signal whole
    close_range(0, static_cast<unsigned>(testProgram) - 1, 0);
    close_range(static_cast<unsigned>(testProgram) + 1, ~0U, 0);
    pollfd ended{testProgram, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    if (!writeText(group + "/cgroup.kill", "1")) {
        killEachMember(group);
    }
    // Killed members leave the group as they end; give them 10 s.
    for (int wait = 0; wait < 1000 && populated(group); ++wait) {
        pause10ms();
    }
    rmdir(group.c_str());
    _exit(0);
}

struct Enrolment {
    Enrolment()
    {
        const std::string mount = unifiedHierarchyMount();
        const std::string parent = ownGroup();
        const std::string group =
            mount + (parent == "/" ? "" : parent) + "/tidewall-test-" + std::to_string(getpid());
        if (mount.empty() || parent.empty() || mkdir(group.c_str(), 0755) != 0) {
            said(mount.empty() ? "no cgroup2 hierarchy is mounted" : "no cgroup could be made");
            return;
        }
        int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (self >= 0 && self < 3) { // the watcher keeps only this descriptor: never one of 0-2
            const int high = fcntl(self, F_DUPFD_CLOEXEC, 3);
            close(self);
            self = high;
        }
        const pid_t launcher = self < 0 ? -1 : fork();
        if (launcher == 0) {
            // The watcher is no child of the test, so no wait of the test's can take it.
            if (fork() == 0) {
                watch(self, group);
            }
            _exit(0);
        }
        if (self >= 0) {
            close(self);
        }
        if (launcher < 0) {
            rmdir(group.c_str());
            said("no watcher could be started");
            return;
        }
        while (waitpid(launcher, nullptr, 0) < 0 && errno == EINTR) {
        }
        // "0" moves the writer itself; what it starts from now on is in the group too.
        if (!writeText(group + "/cgroup.procs", "0")) {
            said("the program could not join its cgroup");
        }
    }

    static void said(const char* why)
    {
        if (geteuid() == 0) {
            std::fprintf(stderr, "tests: %s, so what this test starts is not ended with it\n", why);
        }
    }
};

const Enrolment enrolment;

} // namespace
