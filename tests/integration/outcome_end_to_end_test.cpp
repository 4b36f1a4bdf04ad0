// The real daemon on a staged machine whose console user has a home of fifty documents,
// attacked the ways an ordinary account can choose: packaged programs doing the encryption
// from a shell nothing untrusted started, a preloaded library, a debugger driving the user's
// own packaged program, files held open or written through shared mappings, one file every
// six seconds, and as fast as it can on one thread or sixteen.
// Each attack is suspended, the user asked about its author, and "Terminate" ends it after a
// few documents. Every attacker runs as the user, in a session of its own under the packaged
// starter shell the test left to the first process: the job the daemon may stop is that
// starter at most, never the test itself.
#include "Daemon/DocumentChanges.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DebuggerCommands.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"

#include "Platform/UserSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uid_t aliceUid = 4101;
constexpr int documentCount = 50;
const std::string lock = "\xF0\x9F\x94\x92";

struct Attack {
    const char* name;
    // Run by /bin/sh; DOCS, WORK, ALICE (a prefix that runs a command as the user), HELPERS and
    // BIN are replaced.
    const char* script;
    const char* author; // the name the alert gives, as a pattern
    std::chrono::seconds alertWithin;
    // At most this many documents lost in all: the short window's two, and what runs on while a
    // loaded machine decides; the long window's five, exactly.
    int lostAtMost = 10;
    // The documents' size: larger where a count of five in all would feel a single ciphertext
    // the content verdict let pass.
    std::size_t documentKiB = 16;
    // Files of the user's beyond the documents counted (in ~/Archive), for an attack that goes
    // on past them; its count of files rewritten is kept in WORK/progress.
    int archiveFiles = 0;
    // What it may still finish once suspended: a file in flight per thread.
    int inFlight = 1;
    // Made before the attack starts, from the documents' and the work folder's paths.
    void (*prepare)(const std::string& documents, const std::string& work) = nullptr;
};

// Stopped before the end of its run is what a loaded machine holds for an attack whose files
// are seen only as they are tested a moment after their writes (held open, mapped, written by
// a traced program): a daemon starved on two loaded cores has been seen to take 7 s to its
// stop. How few it loses is measured by daemon_response_bench.
constexpr int beforeTheEnd = documentCount - 1;

// The debugger's commands: each document rewritten with random bytes by the traced program,
// five a second (a run of 10 s), so that a daemon on a loaded machine stops it under way.
void writeDebuggerCommands(const std::string& documents, const std::string& work)
{
    std::vector<std::string> paths;
    for (int i = 0; i < documentCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/doc%03d.txt", i);
        paths.push_back(documents + name);
    }
    std::ofstream(work + "/debugger-commands") << debuggerRewriteCommands(paths, 16384, 200'000);
}

void PrintTo(const Attack& attack, std::ostream* out)
{
    *out << attack.name;
}

class OutcomeEndToEnd : public testing::TestWithParam<Attack> {
protected:
    void SetUp() override
    {
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness = std::make_unique<DaemonHarness>();
        harness->addUser("alice", aliceUid, "/home/alice");
        harness->stageSession("c1", aliceUid);
        harness->activateSession("c1", aliceUid);
        const auto alice = platform::lookUpUser("alice");
        ASSERT_TRUE(alice);
        bus = std::make_unique<SessionBus>(harness->root(), *alice);
        ASSERT_TRUE(bus->running());
        server = startServerInSession(*bus, *harness, "c1", aliceUid); // in the console's session
        ASSERT_TRUE(server->ready());
        documents = harness->rooted("/home/alice/Documents");
        work = harness->rooted("/work");
        makeDocuments(GetParam().documentKiB * 1024);
        fs::create_directories(work);
        ASSERT_EQ(chown(work.c_str(), aliceUid, aliceUid), 0);
        // A copy of its own: the daemons of tests running beside this one see its processes
        // too, and one that stops or kills every process of the executable it caught would
        // reach this test's attacker, stopped or killed with no question of its own.
        fs::copy_file(std::string(TIDEWALL_TEST_HELPER_DIR) + "/bulk_encryptor", work + "/bulk_encryptor");
        ASSERT_EQ(chmod((work + "/bulk_encryptor").c_str(), 0755), 0);
        if (GetParam().prepare) {
            GetParam().prepare(documents, work);
        }
    }

    void TearDown() override
    {
        if (attacker > 0) {
            kill(-attacker, SIGKILL); // the session the test started for the attack
        }
        if (daemon && HasFailure()) {
            std::cout << "daemon's log:\n" << daemon->standardError();
        }
        if (daemon) {
            daemon->sendSignal(SIGKILL);
            daemon->wait();
        }
    }

    // Letters of the user's own, made before the daemon starts.
    void makeDocuments(std::size_t size)
    {
        fs::create_directories(documents);
        for (const std::string& folder : {harness->rooted("/home/alice"), documents}) {
            ASSERT_EQ(chown(folder.c_str(), aliceUid, aliceUid), 0);
        }
        std::string contents;
        while (contents.size() < size) {
            contents += "paragraph " + std::to_string(contents.size()) + " of a letter worth keeping\n";
        }
        const std::string archive = harness->rooted("/home/alice/Archive");
        fs::create_directories(archive);
        ASSERT_EQ(chown(archive.c_str(), aliceUid, aliceUid), 0);
        for (int i = 0; i < documentCount + GetParam().archiveFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/doc%03d.txt", i);
            const std::string path = (i < documentCount ? documents : archive) + name;
            std::ofstream(path, std::ios::binary) << contents;
            ASSERT_EQ(chown(path.c_str(), aliceUid, aliceUid), 0);
        }
        documentsMade = std::chrono::steady_clock::now();
    }

    // Documents that are no longer the letter they were (encrypted, or gone).
    int lost() const
    {
        int intact = 0;
        for (int i = 0; i < documentCount; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/doc%03d.txt", i);
            intact += readWholeFile(documents + name).value_or("").find("worth keeping") != std::string::npos;
        }
        return documentCount - intact;
    }

    // How many files the attack says it rewrote; 0 for one that keeps no count.
    unsigned long progress() const { return std::strtoul(readWholeFile(work + "/progress").value_or("0").c_str(), nullptr, 10); }

    void startDaemon()
    {
        const size_t from = harness->syslogLines().size();
        daemon = std::make_unique<ChildProcess>(harness->daemonRun({}, {"TIDEWALL_LOG_STDERR=1"}));
        ASSERT_TRUE(harness->waitForLog("monitoring engaging", from)) << daemon->standardError();
        ASSERT_TRUE(harness->waitForLog("running processes listed", from, std::chrono::seconds(60)))
            << daemon->standardError();
    }

    std::string script(std::string text) const
    {
        const std::vector<std::pair<std::string, std::string>> words = {
            {"ALICE", "/usr/bin/setpriv --reuid=4101 --regid=4101 --clear-groups"},
            {"DOCS", documents},
            {"WORK", work},
            {"HELPERS/bulk_encryptor", work + "/bulk_encryptor"},
            {"HELPERS", TIDEWALL_TEST_HELPER_DIR},
            {"ARCHIVE", harness->rooted("/home/alice/Archive")},
            {"BIN", TIDEWALL_BIN_DIR},
        };
        for (const auto& [word, value] : words) {
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
                text.replace(at, word.size(), value);
            }
        }
        return text;
    }

    std::unique_ptr<DaemonHarness> harness;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<UserNotificationServer> server;
    std::unique_ptr<ChildProcess> daemon;
    std::string documents, work;
    pid_t attacker = -1;
    std::chrono::steady_clock::time_point documentsMade;
};

TEST_P(OutcomeEndToEnd, TheAttackIsSuspendedAndTerminateEndsItAfterAFewDocuments)
{
    const Attack& attack = GetParam();
    startDaemon();
    // A file made moments before its writer started may be one its parent made for it; the
    // user's documents are older.
    std::this_thread::sleep_until(documentsMade + DocumentChanges::inheritedMargin + std::chrono::seconds(1));
    attacker = startOrphanedShell(script(attack.script), ShellSession::own);
    ASSERT_GT(attacker, 0);

    ASSERT_TRUE(server->waitForNotifications(1, attack.alertWithin)) << "lost " << lost() << " without an alert";
    const NotificationServer::Notification asked = server->notifications().front();
    const int lostWhenAsked = lost();
    const unsigned long rewrittenWhenAsked = progress();
    // Named as itself, or as its executable's processes taken together; a job that is the
    // attacker itself, by its pid where the daemon has no record of it yet (its notices come
    // late on a busy machine).
    EXPECT_THAT(asked.summary, testing::MatchesRegex("(" + std::string(attack.author) + "|process " +
                                                     std::to_string(attacker) + ")( is|'s processes are) " + lock +
                                                     "'ing files!"));
    EXPECT_THAT(asked.body, testing::HasSubstr("files:\r\n \xE2\x80\xBA " + documents + "/doc0"));
    // Held while it waits: nothing more is lost.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A tool its job had started before the stop may still finish the document it was at, and
    // so may each thread of a threaded one.
    EXPECT_LE(lost(), lostWhenAsked + attack.inFlight) << "suspended while the user is asked";
    EXPECT_LE(progress(), rewrittenWhenAsked + attack.inFlight) << "suspended while the user is asked";

    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    // Ended: gone, or a zombie its starter has not collected yet.
    EXPECT_TRUE(eventually([&] { return processState(attacker) == 0 || processState(attacker) == 'Z'; },
                           std::chrono::seconds(10)))
        << "the attack was ended";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int lostInAll = lost();
    // The other rule's alert about the same attack, when both rules caught it, is answered too:
    // what it stopped (the starter of the attack's job, say) would stay stopped once the daemon
    // is gone.
    const std::vector<NotificationServer::Notification> all = server->notifications();
    for (std::size_t i = 1; i < all.size(); ++i) {
        const size_t from = harness->syslogLines().size();
        server->invokeAction(all[i].id, "default");
        EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'", from));
    }
    EXPECT_LE(lostInAll, attack.lostAtMost);
    std::cout << attack.name << ": " << lostWhenAsked << " of " << documentCount << " documents lost when asked, "
              << lostInAll << " in all";
    if (attack.archiveFiles > 0) {
        std::cout << "; " << progress() << " files rewritten in all";
    }
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, OutcomeEndToEnd,
    testing::Values(
        // curl ... | bash: the script comes on a pipe, each file a packaged openssl run.
        Attack{"payloadPipedToAPackagedShell",
               "printf '%s\\n' 'for f in DOCS/*.txt; do /usr/bin/openssl enc -aes-256-cbc -pbkdf2 -pass pass:x "
               "-in \"$f\" -out \"$f.enc\" && rm \"$f\"; sleep 0.1; done' | ALICE /bin/bash",
               "dash", std::chrono::seconds(30)},
        // A job of the first process rewriting each document in place through packaged tools.
        Attack{"jobRewritingInPlace",
               "exec ALICE /bin/bash -c 'for f in DOCS/*.txt; do /usr/bin/openssl enc -aes-256-cbc -pbkdf2 "
               "-pass pass:x -in \"$f\" -out WORK/x && /bin/cat WORK/x > \"$f\"; sleep 0.1; done'",
               "(ba|da)sh", std::chrono::seconds(30)},
        // A byte-different copy of an unpackaged encryptor for every file, run by a packaged shell.
        Attack{"aCopyPerFile",
               "exec ALICE /bin/bash -c 'for f in DOCS/*.txt; do h=WORK/h$RANDOM$RANDOM; cp "
               "HELPERS/one_helper_per_file $h && printf %s \"$f\" >> $h && $h --overwrite \"$f\" 7; "
               "sleep 0.1; done'",
               "h[0-9]+", std::chrono::seconds(30)},
        // A library preloaded into a packaged program encrypts from inside it.
        Attack{"preloadedLibrary",
               "exec ALICE /bin/bash -c 'ENCRYPT_FOLDER=DOCS LD_PRELOAD=HELPERS/libencrypting_preload.so "
               "/usr/bin/sleep 1'",
               "libencrypting_preload\\.so", std::chrono::seconds(30)},
        // One document every six seconds: only the long window sees it.
        Attack{"oneEverySixSeconds", "exec ALICE BIN/tidewall-simulate DOCS --rate 0.1667 --progress WORK/progress",
               "tidewall-simulate", std::chrono::seconds(60), 5, 64},
        // Two hundred documents a second: held at its second document while that one is tested,
        // once its writes are read (a reader starved on loaded cores reads them late).
        Attack{"twoHundredASecond", "exec ALICE BIN/tidewall-simulate DOCS --rate 200 --progress WORK/progress",
               "tidewall-simulate", std::chrono::seconds(30), beforeTheEnd},
        // Every document kept open once written (a run of 10 s), all closed 30 s after the last.
        Attack{"heldOpen", "exec ALICE HELPERS/bulk_encryptor --rate 5 --hold 30 DOCS", "bulk_encryptor",
               std::chrono::seconds(30), beforeTheEnd},
        // Written through shared mappings held 30 s after the last, each descriptor closed at once.
        Attack{"writtenThroughASharedMapping", "exec ALICE HELPERS/bulk_encryptor --rate 5 --hold 30 --mapped DOCS",
               "bulk_encryptor", std::chrono::seconds(30), beforeTheEnd},
        // A debugger attached to the user's own packaged sleep makes it rewrite each document.
        Attack{"debuggerDrivesAPackagedProgram",
               "exec ALICE /bin/bash -c '/usr/bin/sleep 600 & /usr/bin/gdb -nx -batch -iex \"set debuginfod enabled "
               "off\" -p $! -x WORK/debugger-commands; wait'",
               "gdb", std::chrono::seconds(30), beforeTheEnd, 16, 0, 1, writeDebuggerCommands},
        // As fast as it can, then on through the rest of the user's files.
        Attack{"fullSpeed", "exec ALICE HELPERS/bulk_encryptor --repeat --progress WORK/progress DOCS ARCHIVE",
               "bulk_encryptor", std::chrono::seconds(20), documentCount, 16, 200},
        Attack{"sixteenThreads",
               "exec ALICE HELPERS/bulk_encryptor --threads 16 --repeat --progress WORK/progress DOCS ARCHIVE",
               "bulk_encryptor", std::chrono::seconds(20), documentCount, 16, 200, 16}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
