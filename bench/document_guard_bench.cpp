// What guarding documents costs the user's ordinary work in them, with the real daemon: the
// document workloads of the false-alarm benchmark (editor saves, office saves, a photo import,
// git in a document folder) and saves by a program of the user's own, each run as the console
// user in their home (a filesystem of its own, loop-mounted) in three arms: no daemon, the
// daemon without keeping originals, and the daemon keeping them. Rounds are paired: each round
// runs every arm once, in an order that turns from round to round, and every arm starts from
// the same documents, written while no daemon runs.
//
//   sudo build/bench/document_guard_bench [ext4|xfs|btrfs] [ROUNDS] [WORKLOAD...]
//
// Each row gives the median of its rounds and the slowdown of each daemon arm against no
// daemon. Everything runs in the test harness's namespaces: what the daemon stops is never
// this program or what started it.
#include "Daemon/DaemonStatus.h"
#include "Platform/UserSession.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/LoopFilesystem.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessUsage.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

constexpr uid_t benchUid = 4302;
const std::string homePath = "/home/bench";
const std::string asUser = "/usr/bin/setpriv --reuid=4302 --regid=4302 --clear-groups ";

struct Workload {
    const char* name;
    const char* trusted; // which of its writers the trust rules vouch for
    std::string prepare; // shell text, run in the home as the user while no daemon runs
    std::string command; // shell text, timed, run in the home as the user
};

std::string letters(const std::string& folder, int count)
{
    return "rm -rf " + folder + " && mkdir -p " + folder + " && for i in $(seq 1 " + std::to_string(count) +
           "); do yes \"an ordinary line of an ordinary letter $i\" | head -n 400 > " + folder + "/letter$i.txt; done";
}

std::vector<Workload> workloads()
{
    return {
        // vim writes a new file, fsyncs it and removes the old one, beside a swap file.
        {"editor-saves", "all (vim)", letters("Documents/letters", 30),
         "for f in Documents/letters/*.txt; do vim -u NONE -i NONE -N -es -c '%s/ordinary/plain/' "
         "-c '$put =\"one more line\"' -c wq \"$f\" || exit 1; done"},
        {"office-saves", "all (zip, mv)",
         "rm -rf Documents/office next && mkdir -p Documents/office next && for i in $(seq 1 40); do "
         "yes 'a paragraph of the report' | head -n 2000 > next/part$i.xml; done && for i in $(seq 0 19); do "
         "zip -q -r Documents/office/report$i.docx next; done",
         "for i in $(seq 0 19); do zip -q -r Documents/office/.~report$i.docx.tmp next && "
         "mv -f Documents/office/.~report$i.docx.tmp Documents/office/report$i.docx || exit 1; done"},
        {"photo-import", "all (cp, rsync)",
         "rm -rf Pictures/import Pictures/synced && mkdir -p camera Pictures && for i in $(seq 1 30); do "
         "[ -f camera/IMG_$i.JPG ] || head -c 2097152 /dev/urandom > camera/IMG_$i.JPG; done",
         "mkdir -p Pictures/import && cp camera/*.JPG Pictures/import/ && rsync -a camera/ Pictures/synced/"},
        {"git-in-documents", "all (git)",
         "rm -rf Documents/project && mkdir -p Documents/project && cd Documents/project && git init -q && "
         "for i in $(seq 1 200); do yes \"line of source file $i\" | head -n 300 > file$i.c; done && git add . && "
         "git -c user.name=b -c user.email=b@b commit -q -m one && git checkout -q -b other && "
         "for i in $(seq 1 200); do echo changed >> file$i.c; done && git -c user.name=b -c user.email=b@b commit -q -am two && "
         "git checkout -q master",
         "cd Documents/project && for i in 1 2 3 4 5; do git checkout -q other && git checkout -q master || exit 1; done && "
         "echo one more >> file1.c && git -c user.name=b -c user.email=b@b commit -q -am three && git status --short > /dev/null"},
        // Copies of packaged programs in a folder of the user's: nothing vouches for them, so
        // each letter's original is kept before its first change.
        {"unproven-saves", "none (the user's own copies of tee and sed)",
         letters("Documents/drafts", 30) + " && mkdir -p apps && cp /usr/bin/tee /bin/sed apps/",
         "for f in Documents/drafts/*.txt; do echo 'one more line' | apps/tee -a \"$f\" > /dev/null && "
         "apps/sed -i 's/ordinary/plain/' \"$f\" || exit 1; done"},
    };
}

enum class Arm { noDaemon, daemon, keepingOriginals };
constexpr std::array<Arm, 3> arms = {Arm::noDaemon, Arm::daemon, Arm::keepingOriginals};

const char* nameOf(Arm arm)
{
    switch (arm) {
    case Arm::noDaemon: return "no daemon";
    case Arm::daemon: return "daemon";
    case Arm::keepingOriginals: return "keeping originals";
    }
    return "";
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the text as the user in the home, under a packaged shell left to the first process (as
// a desktop's programs run), in a session of its own; the shell itself times the text. The
// seconds it took, or a negative number when it failed.
double runAsUser(const std::string& home, const std::string& text, const std::string& report)
{
    fs::remove(report);
    const std::string inner = "export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=" + shellQuoted(home) + "; cd " +
                              shellQuoted(home) + " && s=$(date +%s%N); (" + text + ") > /dev/null 2>&1; r=$?; " +
                              "e=$(date +%s%N); echo \"$r $((e - s))\" > " + shellQuoted(report);
    if (startOrphanedShell(asUser + "/bin/sh -c " + shellQuoted(inner), ShellSession::own) <= 0) {
        return -1;
    }
    for (const auto giveUp = Clock::now() + std::chrono::minutes(10); Clock::now() < giveUp;) {
        const std::string line = readWholeFile(report).value_or("");
        if (line.ends_with('\n')) {
            std::istringstream in(line);
            int status = -1;
            long long nanoseconds = 0;
            in >> status >> nanoseconds;
            return status == 0 ? static_cast<double>(nanoseconds) / 1e9 : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string loadAverage()
{
    const std::string text = readWholeFile("/proc/loadavg").value_or("?");
    return text.substr(0, text.find(' '));
}

} // namespace

int main(int argc, char** argv)
{
    if (!DaemonHarness::available()) {
        std::fprintf(stderr, "run it as root: it mounts a filesystem and runs the daemon in namespaces of its own\n");
        return 1;
    }
    const std::string type = argc > 1 ? argv[1] : "ext4";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    for (const char* program : {"/usr/bin/vim", "/usr/bin/zip", "/usr/bin/rsync", "/usr/bin/git"}) {
        if (!fs::exists(program)) {
            std::fprintf(stderr, "%s is not installed (bench/packages.txt)\n", program);
            return 1;
        }
    }
    // Made while the host's /dev is in view; mounted in the harness's namespace.
    LoopFilesystem disk(type);
    DaemonHarness harness;
    harness.addUser("bench", benchUid, homePath);
    const std::string home = harness.rooted(homePath);
    if (!disk.mount(home)) {
        std::fprintf(stderr, "%s\n", disk.failure().c_str());
        return 1;
    }
    harness.stageSession("c1", benchUid);
    harness.activateSession("c1", benchUid);
    harness.stageShippedTrustLists();
    const auto user = platform::lookUpUser("bench");
    if (!user) {
        std::fprintf(stderr, "the staged user is unknown\n");
        return 1;
    }
    SessionBus bus(harness.root(), *user);
    const auto server = startServerInSession(bus, harness, "c1", benchUid);
    if (!bus.running() || !server->ready()) {
        std::fprintf(stderr, "no session bus with a notification server\n");
        return 1;
    }
    prepareOrphanedShells(); // in the harness's namespaces
    for (const std::string& folder : {home + "/Documents", home + "/Pictures"}) {
        fs::create_directories(folder);
    }
    const std::string report = harness.rooted("/tmp/bench-report");
    fs::create_directories(fs::path(report).parent_path());
    if (chown(home.c_str(), benchUid, benchUid) != 0 || chown(fs::path(report).parent_path().c_str(), benchUid, benchUid) != 0 ||
        std::system(("chown -R 4302:4302 " + shellQuoted(home)).c_str()) != 0) {
        std::perror("chown");
        return 1;
    }

    std::vector<Workload> all = workloads();
    if (argc > 3) {
        const std::vector<std::string> chosen(argv + 3, argv + argc);
        std::erase_if(all, [&](const Workload& w) { return std::find(chosen.begin(), chosen.end(), w.name) == chosen.end(); });
    }
    std::map<std::pair<std::string, Arm>, std::vector<double>> timings;
    std::vector<std::string> loads;
    std::uint64_t kept = 0, unkept = 0;
    int alertsSeen = 0;
    std::printf("%s, %d paired rounds, load %s at the start\n", type.c_str(), rounds, loadAverage().c_str());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < arms.size(); ++turn) {
            const Arm arm = arms[(turn + static_cast<std::size_t>(round)) % arms.size()];
            // The same documents for every arm, written with no daemon watching.
            fs::remove_all(home + "/" + ".tidewall-kept-originals");
            for (const Workload& workload : all) {
                if (runAsUser(home, workload.prepare, report) < 0) {
                    std::fprintf(stderr, "could not prepare %s\n", workload.name);
                    return 1;
                }
            }
            runAsUser(home, "sync", report);
            std::unique_ptr<ChildProcess> daemon;
            if (arm != Arm::noDaemon) {
                const std::size_t from = harness.syslogLines().size();
                daemon = std::make_unique<ChildProcess>(harness.daemonRun(
                    {}, {std::string("TIDEWALL_KEEP_ORIGINALS=") + (arm == Arm::keepingOriginals ? "1" : "0")}));
                if (!harness.waitForLog("running processes listed", from, seconds(180)) ||
                    (arm == Arm::keepingOriginals && !harness.waitForLog("guarding the documents in", from, seconds(60)))) {
                    std::fprintf(stderr, "the daemon did not start\n");
                    return 1;
                }
                waitUntilIdle(daemon->pid(), seconds(10));
            }
            loads.push_back(loadAverage());
            for (const Workload& workload : all) {
                const double took = runAsUser(home, workload.command, report);
                if (took < 0) {
                    std::fprintf(stderr, "%s failed (%s)\n", workload.name, nameOf(arm));
                    return 1;
                }
                timings[{workload.name, arm}].push_back(took);
                if (daemon) {
                    waitUntilIdle(daemon->pid(), seconds(10));
                }
            }
            if (daemon) {
                if (arm == Arm::keepingOriginals) {
                    std::this_thread::sleep_for(seconds(6)); // the status is renewed every 5 s
                    if (const auto status = StatusFile(StatusFile::pathUnder(harness.root())).load().status) {
                        kept += status->originalsKept;
                        unkept += status->changesUnkept;
                    }
                }
                daemon->sendSignal(SIGTERM);
                daemon->wait();
            }
            std::printf("  round %d, %s done\n", round + 1, nameOf(arm));
            std::fflush(stdout);
        }
    }
    alertsSeen = static_cast<int>(server->notifications().size());

    std::printf("\n%-18s %-44s %10s %10s %10s %9s %9s\n", "workload", "trusted writers", "no daemon", "daemon", "keeping",
                "daemon", "keeping");
    for (const Workload& workload : all) {
        const double none = median(timings[{workload.name, Arm::noDaemon}]);
        const double daemon = median(timings[{workload.name, Arm::daemon}]);
        const double keeping = median(timings[{workload.name, Arm::keepingOriginals}]);
        std::printf("%-18s %-44s %9.3fs %9.3fs %9.3fs %8.3fx %8.3fx\n", workload.name, workload.trusted, none, daemon,
                    keeping, daemon / none, keeping / none);
    }
    std::printf("\noriginals kept per keeping run: %.1f; changes let through unkept: %.1f; alerts: %d\n",
                static_cast<double>(kept) / rounds, static_cast<double>(unkept) / rounds, alertsSeen);
    std::printf("load (1 min) at each arm's start:");
    for (const std::string& load : loads) {
        std::printf(" %s", load.c_str());
    }
    std::printf("\non %ld processors\n", sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
