// What guarding documents costs ordinary work in them: the workloads of the false-alarm
// benchmark that touch document folders (editor saves, office saves, a photo import, git in a
// document folder), timed on a loop-mounted filesystem with nothing guarding it, then with the
// document guard as the daemon runs it (permission events on every folder, each writer judged
// by the process table's trust, originals kept in the store for those nothing vouches for).
// One more row has a script of the user's own (nothing vouches for it) do the editor saves, so
// that every document's original is kept: the price of a keep.
//
//   sudo build/bench/document_guard_bench [ext4|xfs|btrfs] [ROUNDS]
//
// Rounds alternate between the two set-ups; each row gives the median of its rounds. It runs
// in a private mount namespace of its own, so its filesystem never reaches the host.
#include "Daemon/DocumentProtection.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/UnprovenWriters.h"
#include "Daemon/Whitelist.h"
#include "Shared/Settings.h"
#include "Platform/DocumentGuard.h"
#include "tests/support/LoopFilesystem.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/OrphanedShell.h"
#include "Platform/ProcessQueries.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
    const char* name;
    std::string prepare; // shell text, run once per round before the timing, in the home
    std::string command; // shell text, timed, in the home
};

std::string letters(int count)
{
    return "mkdir -p Documents/letters && for i in $(seq 1 " + std::to_string(count) +
           "); do yes 'an ordinary line of an ordinary letter' | head -n 400 > Documents/letters/letter$i.txt; done";
}

const std::string editorSaves = "for f in Documents/letters/*.txt; do echo 'one more line' >> \"$f\" && "
                                "sed -i 's/ordinary/plain/' \"$f\"; done";

std::vector<Workload> workloads()
{
    return {
        {"editor-saves", letters(30), editorSaves},
        {"office-saves",
         "mkdir -p Documents/office next && for i in $(seq 1 40); do yes 'a paragraph of the report' | head -n 2000 > "
         "next/part$i.xml; done && for i in $(seq 0 19); do zip -q -r Documents/office/report$i.docx next; done",
         "for i in $(seq 0 19); do zip -q -r Documents/office/.~report$i.docx.tmp next && "
         "mv -f Documents/office/.~report$i.docx.tmp Documents/office/report$i.docx; done"},
        {"photo-import",
         "rm -rf Pictures/import && mkdir -p camera Pictures && for i in $(seq 1 30); do [ -f camera/IMG_$i.JPG ] || "
         "head -c 2097152 /dev/urandom > camera/IMG_$i.JPG; done",
         "mkdir -p Pictures/import && cp camera/*.JPG Pictures/import/"},
        {"git-in-documents",
         "rm -rf Documents/project && mkdir -p Documents/project && cd Documents/project && git init -q && "
         "for i in $(seq 1 200); do yes \"line of source file $i\" | head -n 300 > file$i.c; done && git add . && "
         "git -c user.name=b -c user.email=b@b commit -q -m one && git checkout -q -b other && "
         "for i in $(seq 1 200); do echo changed >> file$i.c; done && git -c user.name=b -c user.email=b@b commit -q -am two && "
         "git checkout -q master",
         "cd Documents/project && for i in 1 2 3 4 5; do git checkout -q other && git checkout -q master; done && "
         "git status --short > /dev/null"},
        {"editor-saves-unproven", letters(30), "sh own-script.sh"},
    };
}

// Runs the shell text under a packaged shell left to the first process, as a desktop's
// programs run: started by this program, an unpackaged one, everything would count as its
// family and nothing would be vouched for.
bool run(const std::string& home, const std::string& text)
{
    const std::string status = home + "/../status";
    fs::remove(status);
    const pid_t shell = startOrphanedShell("cd '" + home + "' && (" + text + ") > /dev/null 2>&1; echo $? > '" + status + "'");
    if (shell <= 0) {
        return false;
    }
    while (platform::processExists(shell) && platform::getProcessStatus(shell).value_or(platform::ProcessStatus{'Z', 0, 0}).state != 'Z') {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream in(status);
    int code = -1;
    in >> code;
    return code == 0;
}

double timed(const std::string& home, const Workload& workload)
{
    if (!run(home, workload.prepare)) {
        return -1;
    }
    run(home, "sync");
    const auto started = Clock::now();
    const bool done = run(home, workload.command);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return done ? seconds : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "run it as root: it mounts a filesystem and guards it\n");
        return 1;
    }
    const std::string type = argc > 1 ? argv[1] : "ext4";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!enterPrivateMountNamespace()) {
        std::perror("private mount namespace");
        return 1;
    }
    prepareOrphanedShells(); // in this namespace
    const std::string top = "/tmp/tidewall-guard-bench-" + std::to_string(getpid());
    LoopFilesystem disk(type, top + "/disk");
    if (!disk.mounted()) {
        std::fprintf(stderr, "%s\n", disk.failure().c_str());
        return 1;
    }
    const std::string home = disk.path() + "/home";
    fs::create_directories(home + "/Documents");
    fs::create_directories(home + "/Pictures");
    fs::create_directories(disk.path() + "/daemon");
    std::ofstream(home + "/own-script.sh") << editorSaves << "\n";

    // The daemon's parts the guard asks: the process table with its trust, the store.
    DaemonServices services;
    services.whitelist = std::make_shared<Whitelist>(disk.path() + "/daemon", Whitelist::FileWrites::keepFilesUnchanged);
    // The workloads are this program's own: watched all the same, as a test's are.
    services.processMonitor = std::make_shared<ProcMonitor>(
        ProcMonitor::defaultBinaryFactory(services.whitelist), ProcMonitor::Clock::now, services.whitelist,
        ProcMonitor::LiveSource{settings::processSource(), false});
    services.processMonitor->start();
    services.keptOriginals = std::make_shared<KeptOriginals>(disk.path() + "/daemon", KeptOriginals::Limits{});
    services.keptOriginals->loadStores();
    services.outcomeWatch = std::make_shared<OutcomeWatch>(services);
    // Someone the password database does not know: only the folders named here are guarded.
    services.consoleUserName->store(std::make_shared<const std::string>("tidewall-bench-nobody"));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the running processes listed

    std::printf("%s, %d rounds each; seconds (median), slowdown\n\n", type.c_str(), rounds);
    std::printf("%-22s %10s %10s %9s %10s %8s\n", "workload", "unguarded", "guarded", "slowdown", "questions", "kept");
    for (const Workload& workload : workloads()) {
        std::vector<double> plain, guarded;
        std::uint64_t kept = 0;
        std::uint64_t questions = 0;
        for (int round = 0; round < rounds; ++round) {
            plain.push_back(timed(home, workload));
            {
                DocumentProtection protection(services, {home + "/Documents", home + "/Pictures"});
                protection.start();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                guarded.push_back(timed(home, workload));
                kept += protection.counts().kept;
                questions += protection.counts().questions;
            }
        }
        const double before = median(plain);
        const double after = median(guarded);
        std::printf("%-22s %10.3f %10.3f %8.3fx %10llu %8llu\n", workload.name, before, after, before > 0 ? after / before : 0,
                    static_cast<unsigned long long>(questions / static_cast<std::uint64_t>(rounds)),
                    static_cast<unsigned long long>(kept / static_cast<std::uint64_t>(rounds)));
    }
    return 0;
}
