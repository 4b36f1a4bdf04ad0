// A long soak of the real daemon on a staged machine (private mount namespace, staged console
// user, a session bus whose notification server, started by no program of the soak's own,
// records every alert and answers "Terminate"):
// ordinary mixed load for the whole run (packaged tar loops, two loops of /bin/true, files with
// hostile names written and copied by an unpackaged copier), and every five minutes a package
// installed or removed and an unpackaged encryptor started. Every alert must name the encryptor
// and only it; the daemon's resident memory, threads, open descriptors and process table are
// sampled every 10 s, with the machine's rate of new processes and the daemon's log lines.
//
//   sudo setsid -f build/bench/soak_bench [--minutes N] </dev/null >LOG 2>&1   (30 by default)
//
// SIGTERM ends it early, with what it started ended and the figures so far shown.
// The kernel's pid_max is the machine's and is left as it is (it is printed); the package is a
// dummy one built here, removed again at the end. Run by hand, detached, never by the tests.
#include "Daemon/DaemonStatus.h"
#include "Platform/UserSession.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UserNotificationServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::UserIdentity;
using platform::lookUpUser;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr uid_t benchUid = 4302;
constexpr seconds sampleInterval{10};
constexpr seconds roundInterval{300};
constexpr seconds firstRound{60};
const std::string simulatorPath = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";
const std::string dummyPackage = "tidewall-soak-dummy";
// SIGTERM or SIGINT ends the soak early, with everything it started ended and its figures shown.
volatile std::sig_atomic_t stopRequested = 0;

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void writeFile(const std::string& path, const std::string& contents)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

void writeDocuments(const std::string& folder, int count)
{
    std::string text;
    while (text.size() < 16 * 1024) {
        text += "an ordinary line of an ordinary document, number " + std::to_string(text.size()) + "\n";
    }
    for (int i = 0; i < count; ++i) {
        writeFile(folder + "/doc" + std::to_string(i) + ".txt", text);
    }
}

// A field of /proc/PID/status ("VmRSS", "Threads"), as a number; -1 when absent.
long statusField(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

long openDescriptors(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (auto entry = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

long lastPid()
{
    return std::strtol(readWholeFile("/proc/sys/kernel/ns_last_pid").value_or("0").c_str(), nullptr, 10);
}

// The dummy package, built in folder: one documentation file.
std::string buildDummyPackage(const std::string& folder)
{
    const std::string tree = folder + "/" + dummyPackage;
    writeFile(tree + "/DEBIAN/control", "Package: " + dummyPackage +
                                            "\nVersion: 1.0\nArchitecture: all\nMaintainer: soak <soak@localhost>\n"
                                            "Description: a package the soak installs and removes\n");
    writeFile(tree + "/usr/share/doc/" + dummyPackage + "/README", "installed and removed by the soak\n");
    const std::string deb = folder + "/" + dummyPackage + ".deb";
    const ProgramResult built = runProgram({{"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree, deb}});
    return built.exitStatus == 0 ? deb : std::string();
}

// The daemon's most frequent kinds of log line: the message with its numbers and the time
// before it taken out, cut short.
void printFrequentLines(const std::vector<SyslogLine>& lines)
{
    std::map<std::string, std::size_t> kinds;
    for (const SyslogLine& line : lines) {
        if (line.tag != "Tidewall") {
            continue;
        }
        std::string kind;
        const std::size_t body = line.message.find("): ");
        const std::string text = line.message.substr(body == std::string::npos ? 0 : body + 3, 100);
        for (const char c : text) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                if (kind.empty() || kind.back() != 'N') {
                    kind += 'N';
                }
            } else if (c != '\n') {
                kind += c;
            }
        }
        ++kinds[kind];
    }
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const auto& [kind, count] : kinds) {
        ranked.emplace_back(count, kind);
    }
    std::sort(ranked.rbegin(), ranked.rend());
    std::printf("most frequent log lines:\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 8); ++i) {
        std::printf("  %6zu  %s\n", ranked[i].first, ranked[i].second.c_str());
    }
}

struct Sample {
    double minute;
    long residentKiB, threads, descriptors;
    std::uint64_t table;
    std::size_t logLines;
    double newProcessesPerSecond;
};

} // namespace

int main(int argc, char** argv)
{
    long minutes = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--minutes") {
            minutes = std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    if (minutes <= 0 || !DaemonHarness::available()) {
        std::fprintf(stderr, "usage: sudo soak_bench [--minutes N] (N > 0; root needed)\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    const std::string pidMax = readWholeFile("/proc/sys/kernel/pid_max").value_or("?\n");
    std::printf("soak of %ld minutes, pid_max %s", minutes, pidMax.c_str());
    const TempDirectory outside; // the package and the workloads' status files, unseen by the daemon
    const std::string deb = buildDummyPackage(outside.path());
    if (deb.empty()) {
        std::printf("the dummy package could not be built: no package rounds\n");
    }

    DaemonHarness harness;
    harness.addUser("bench", benchUid);
    harness.stageSession("c1", benchUid);
    harness.activateSession("c1", benchUid);
    harness.stageShippedTrustLists();
    const std::optional<UserIdentity> user = lookUpUser("bench");
    if (!user) {
        std::printf("the staged user is unknown\n");
        return 1;
    }
    SessionBus bus(harness.root(), *user);
    // A server the daemon takes answers from: of no program of the soak's own.
    UserNotificationServer server(bus, [](const NotificationServer::Notification&) {
        return NotificationServer::Response::invoke("default"); // "Terminate"
    });
    if (!bus.running() || !server.ready()) {
        std::printf("no session bus with a notification server\n");
        return 1;
    }
    harness.joinSession(server.pid(), "c1", benchUid); // started in the console's session

    // Everything is written before the daemon starts: this program is itself an untrusted writer.
    const std::string home = harness.rooted("/home/bench");
    const long rounds = (minutes * 60 - firstRound.count()) / roundInterval.count() + 1;
    for (long round = 0; round < rounds; ++round) {
        writeDocuments(home + "/Documents/round-" + std::to_string(round), 30);
    }
    const std::string encryptor = home + "/bin/enc";
    const std::string copier = home + "/bin/copier";
    fs::create_directories(home + "/bin");
    fs::copy_file(simulatorPath, encryptor);
    fs::copy_file(fs::canonical("/bin/cp"), copier);
    fs::create_directories(home + "/work");

    ChildProcess daemon(harness.daemonRun());
    if (!harness.waitForLog("monitoring engaging", 0, seconds(60)) ||
        !harness.waitForLog("running processes listed", 0, seconds(180))) {
        std::printf("the daemon did not start\n");
        return 1;
    }
    const StatusFile statusFile(StatusFile::pathUnder(harness.root()));
    const auto logLines = [&] {
        const auto lines = harness.syslogLines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const SyslogLine& line) { return line.tag == "Tidewall"; }));
    };
    const std::size_t startupLines = logLines();

    // The load, each part a session of its own under a packaged shell nothing untrusted started.
    const std::string work = home + "/work";
    std::vector<pid_t> sessions;
    sessions.push_back(startOrphanedShell("W=" + shellQuoted(work + "/tar") +
                                              "; mkdir -p $W; while :; do tar cf $W/a.tar -C /usr/share/doc . 2>/dev/null;"
                                              " mkdir -p $W/x; tar xf $W/a.tar -C $W/x 2>/dev/null; rm -rf $W/x; done",
                                          ShellSession::own));
    for (int loop = 0; loop < 2; ++loop) {
        sessions.push_back(startOrphanedShell("while :; do /bin/true; done", ShellSession::own));
    }
    sessions.push_back(startOrphanedShell(
        "D=" + shellQuoted(work + "/names") + "; mkdir -p $D; i=0; while :; do i=$((i+1));"
        " for n in \"$(printf 'a\\nb%d' $i)\" \"$(printf 'x\\033[31m%d' $i)\" \"%s%n$i\" \"$(printf '\\377\\376%d' $i)\""
        " \"$(printf 'l%0200d' $i)\"; do printf 'plain text %d\\n' $i > \"$D/$n\"; " +
            shellQuoted(copier) + " \"$D/$n\" \"$D/$n.copy\"; done; rm -f \"$D\"/*; sleep 0.2; done",
        ShellSession::own));

    std::vector<Sample> samples;
    std::vector<std::string> roundResults;
    std::size_t alertsNamingTheEncryptor = 0, otherAlerts = 0;
    bool packageInstalled = false;
    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    auto nextSample = start;
    auto nextRound = start + firstRound;
    long round = 0;
    long pidsAtLastSample = lastPid();
    auto lastSampleAt = start;
    std::size_t alertsSeen = 0;
    while (Clock::now() < end && !daemon.hasEnded() && !stopRequested) {
        const auto now = Clock::now();
        if (now >= nextSample) {
            const StatusReading reading = statusFile.load();
            const long pids = lastPid();
            const double elapsed = std::chrono::duration<double>(now - lastSampleAt).count();
            // ns_last_pid wraps at pid_max; a wrap between two samples is counted once.
            const long made = pids >= pidsAtLastSample ? pids - pidsAtLastSample
                                                       : pids + std::strtol(pidMax.c_str(), nullptr, 10) - pidsAtLastSample;
            samples.push_back({std::chrono::duration<double>(now - start).count() / 60, statusField(daemon.pid(), "VmRSS"),
                               statusField(daemon.pid(), "Threads"), openDescriptors(daemon.pid()),
                               reading.status ? reading.status->processesKnown : 0, logLines() - startupLines,
                               elapsed > 0 ? made / elapsed : 0});
            const Sample& s = samples.back();
            std::printf("%6.2f min  rss %6ld KiB  threads %3ld  fds %4ld  table %6llu  log lines %6zu  new processes %6.0f/s\n",
                        s.minute, s.residentKiB, s.threads, s.descriptors, static_cast<unsigned long long>(s.table),
                        s.logLines, s.newProcessesPerSecond);
            std::fflush(stdout);
            pidsAtLastSample = pids;
            lastSampleAt = now;
            nextSample += sampleInterval;
        }
        if (now >= nextRound && round < rounds) {
            std::string result = "round " + std::to_string(round) + ": ";
            if (!deb.empty()) {
                const std::string status = outside.path() + "/package-" + std::to_string(round);
                const std::string command = packageInstalled
                                                ? "apt-get remove -y -q -o DPkg::Lock::Timeout=120 " + dummyPackage
                                                : "apt-get install -y -q -o DPkg::Lock::Timeout=120 " + shellQuoted(deb);
                startOrphanedShell(command + " >/dev/null 2>&1; echo $? > " + shellQuoted(status));
                const bool done = eventually([&] { return readWholeFile(status).value_or("").ends_with('\n'); }, seconds(180));
                const bool ok = done && readWholeFile(status).value_or("") == "0\n";
                result += std::string(packageInstalled ? "package removed " : "package installed ") + (ok ? "" : "(FAILED) ");
                packageInstalled = packageInstalled != ok;
            }
            const std::string documents = home + "/Documents/round-" + std::to_string(round);
            const std::string progress = outside.path() + "/progress-" + std::to_string(round);
            const pid_t shell = startOrphanedShell(
                "exec " + shellQuoted(encryptor) + " " + shellQuoted(documents) + " --rate 20 --progress " + shellQuoted(progress),
                ShellSession::own);
            const bool asked = server.waitForNotifications(alertsSeen + 1, seconds(60));
            std::this_thread::sleep_for(seconds(2));
            const std::string changed = readWholeFile(progress).value_or("?");
            result += asked ? "encryptor caught after " + changed.substr(0, changed.find('\n')) + " files"
                            : "ENCRYPTOR NOT CAUGHT";
            if (shell > 0) {
                kill(-shell, SIGKILL); // its own session, ours
            }
            roundResults.push_back(result);
            std::printf("%s\n", result.c_str());
            std::fflush(stdout);
            ++round;
            nextRound += roundInterval;
        }
        const auto all = server.notifications();
        for (; alertsSeen < all.size(); ++alertsSeen) {
            const auto& alert = all[alertsSeen];
            const bool namesIt = alert.summary.rfind("enc is ", 0) == 0 && alert.body.find(encryptor) != std::string::npos;
            (namesIt ? alertsNamingTheEncryptor : otherAlerts) += 1;
            if (!namesIt) {
                std::printf("ALERT NOT ABOUT THE ENCRYPTOR: %s | %s\n", alert.summary.c_str(), alert.body.c_str());
                std::fflush(stdout);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const bool daemonRan = !daemon.hasEnded();
    for (const pid_t session : sessions) {
        if (session > 0) {
            kill(-session, SIGKILL); // each its own session, started here
        }
    }
    if (packageInstalled) {
        runProgram({{"/usr/bin/apt-get", "remove", "-y", "-q", "-o", "DPkg::Lock::Timeout=120", dummyPackage}});
    }

    std::printf("\n--- soak of %ld minutes (%s) ---\n", minutes, daemonRan ? "the daemon ran throughout" : "THE DAEMON ENDED");
    for (const std::string& result : roundResults) {
        std::printf("%s\n", result.c_str());
    }
    std::printf("alerts naming the encryptor: %zu, other alerts: %zu\n", alertsNamingTheEncryptor, otherAlerts);
    if (!samples.empty()) {
        const auto field = [&](auto member) {
            long low = samples.front().*member, high = low;
            for (const Sample& s : samples) {
                low = std::min<long>(low, s.*member);
                high = std::max<long>(high, s.*member);
            }
            return std::to_string(samples.front().*member) + " first, " + std::to_string(samples.back().*member) +
                   " last, " + std::to_string(low) + "-" + std::to_string(high);
        };
        std::printf("resident KiB: %s\nthreads: %s\nopen descriptors: %s\n", field(&Sample::residentKiB).c_str(),
                    field(&Sample::threads).c_str(), field(&Sample::descriptors).c_str());
        std::uint64_t low = samples.front().table, high = low;
        double rate = 0;
        for (const Sample& s : samples) {
            low = std::min(low, s.table);
            high = std::max(high, s.table);
            rate += s.newProcessesPerSecond;
        }
        std::printf("process table: %llu first, %llu last, %llu-%llu\n",
                    static_cast<unsigned long long>(samples.front().table),
                    static_cast<unsigned long long>(samples.back().table), static_cast<unsigned long long>(low),
                    static_cast<unsigned long long>(high));
        const double spanMinutes = samples.back().minute > 0 ? samples.back().minute : 1;
        std::printf("log lines: %zu in %.1f min (%.1f a minute)\nnew processes on the machine: %.0f a second on average\n",
                    samples.back().logLines, spanMinutes, samples.back().logLines / spanMinutes, rate / samples.size());
    }
    printFrequentLines(harness.syslogLines());
    daemon.sendSignal(SIGKILL);
    daemon.wait();
    return otherAlerts == 0 && daemonRan ? 0 : 1;
}
