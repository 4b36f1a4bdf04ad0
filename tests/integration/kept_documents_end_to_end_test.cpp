// The real daemon on a staged machine whose console user's home is a filesystem of its own
// (ext4, which copies, and xfs, which clones), attacked by encryptors nothing vouches for in
// each way one can change a document: in place, a new file with the document removed, a new
// file renamed over it, files held open, files mapped, at full speed, from sixteen threads.
// Every document's original is kept before its first change, so once "Terminate" ends the
// attack every one of the fifty is back, byte for byte, under its own name. Every attacker
// runs as the user in a session of its own, started by a packaged shell left to the first
// process: what the daemon stops is never the test itself.
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopFilesystem.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"

#include "Platform/UserSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uid_t aliceUid = 4101;
constexpr int documentCount = 50;

struct Attack {
    const char* name;
    // Run by /bin/sh; DOCS, WORK, ALICE (a prefix that runs a command as the user) and HELPERS
    // are replaced.
    const char* script;
};

const Attack attacks[] = {
    {"inPlace", "exec ALICE HELPERS/bulk_encryptor --rate 50 DOCS"},
    // A script of the user's own (nothing vouches for it) running packaged tools.
    {"newFileAndRemoval", "printf '%s\\n' 'for f in DOCS/*.txt; do /usr/bin/openssl enc -aes-256-cbc -pbkdf2 -pass pass:x "
                          "-in \"$f\" -out \"$f.enc\" && rm \"$f\"; done' > WORK/attack.sh && exec ALICE /bin/bash WORK/attack.sh"},
    {"renamedOver", "printf '%s\\n' 'for f in DOCS/*.txt; do /usr/bin/openssl enc -aes-256-cbc -pbkdf2 -pass pass:x "
                    "-in \"$f\" -out \"$f.new\" && mv -f \"$f.new\" \"$f\"; done' > WORK/attack.sh && exec ALICE /bin/bash WORK/attack.sh"},
    {"heldOpen", "exec ALICE HELPERS/bulk_encryptor --rate 50 --hold 20 DOCS"},
    {"mapped", "exec ALICE HELPERS/bulk_encryptor --rate 50 --mapped --hold 20 DOCS"},
    {"fullSpeed", "exec ALICE HELPERS/bulk_encryptor DOCS"},
    {"sixteenThreads", "exec ALICE HELPERS/bulk_encryptor --threads 16 DOCS"},
};

using Case = std::tuple<const char*, Attack>; // the filesystem's type, the attack

void PrintTo(const Case& c, std::ostream* out)
{
    *out << std::get<0>(c) << " " << std::get<1>(c).name;
}

class KeptDocumentsEndToEnd : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        // Made while the host's /dev is in view; mounted in the harness's namespace.
        home = std::make_unique<LoopFilesystem>(std::get<0>(GetParam()));
        harness = std::make_unique<DaemonHarness>();
        harness->addUser("alice", aliceUid, "/home/alice");
        ASSERT_TRUE(home->mount(harness->rooted("/home/alice"))) << home->failure();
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
        makeDocuments();
        fs::create_directories(work);
        ASSERT_EQ(chown(work.c_str(), aliceUid, aliceUid), 0);
        // A copy of its own: the daemons of tests running beside this one see its processes
        // too, and one that stops or kills every process of the executable it caught would
        // reach this test's attacker, stopped or killed with no question of its own.
        fs::copy_file(std::string(TIDEWALL_TEST_HELPER_DIR) + "/bulk_encryptor", work + "/bulk_encryptor");
        ASSERT_EQ(chmod((work + "/bulk_encryptor").c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (attacker > 0 && HasFailure()) {
            std::cout << "the attack's processes:\n" << describeSession(attacker);
        }
        if (attacker > 0) {
            kill(-attacker, SIGKILL); // the session the test started for the attack
        }
        if (daemon && HasFailure()) {
            if (const std::vector<std::string> stat = procStatFields(daemon->pid()); stat.size() > 3) {
                std::cout << "the daemon's threads:\n" << describeSession(std::atoi(stat[3].c_str()));
            }
            std::cout << "daemon's log:\n" << daemon->standardError();
        }
        if (daemon) {
            daemon->sendSignal(SIGKILL);
            daemon->wait();
        }
    }

    // Letters of the user's own, each unlike the others, made before the daemon starts.
    void makeDocuments()
    {
        fs::create_directories(documents);
        for (const std::string& folder : {harness->rooted("/home/alice"), documents}) {
            ASSERT_EQ(chown(folder.c_str(), aliceUid, aliceUid), 0);
        }
        for (int i = 0; i < documentCount; ++i) {
            std::string contents = "letter " + std::to_string(i) + "\n";
            while (contents.size() < 16 * 1024) {
                contents += "paragraph " + std::to_string(contents.size() * (i + 1)) + " of a letter worth keeping\n";
            }
            const std::string path = documentPath(i);
            std::ofstream(path, std::ios::binary) << contents;
            ASSERT_EQ(chown(path.c_str(), aliceUid, aliceUid), 0);
            originals[path] = contents;
        }
    }

    std::string documentPath(int i) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/doc%03d.txt", i);
        return documents + name;
    }

    // Documents that are not, byte for byte, the letter they were under their own name.
    int lost() const
    {
        int lostNow = 0;
        for (const auto& [path, contents] : originals) {
            lostNow += readWholeFile(path) != contents;
        }
        return lostNow;
    }

    std::string script(std::string text) const
    {
        const std::vector<std::pair<std::string, std::string>> words = {
            {"ALICE", "/usr/bin/setpriv --reuid=4101 --regid=4101 --clear-groups"},
            {"DOCS", documents},
            {"WORK", work},
            {"HELPERS/bulk_encryptor", work + "/bulk_encryptor"},
            {"HELPERS", TIDEWALL_TEST_HELPER_DIR},
        };
        for (const auto& [word, value] : words) {
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
                text.replace(at, word.size(), value);
            }
        }
        return text;
    }

    std::unique_ptr<LoopFilesystem> home; // goes after the harness: its files are unmounted first
    std::unique_ptr<DaemonHarness> harness;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<UserNotificationServer> server;
    std::unique_ptr<ChildProcess> daemon;
    std::string documents, work;
    std::map<std::string, std::string> originals;
    pid_t attacker = -1;
};

TEST_P(KeptDocumentsEndToEnd, AfterTerminateEveryDocumentIsBackByteForByte)
{
    const Attack& attack = std::get<1>(GetParam());
    const size_t from = harness->syslogLines().size();
    daemon = std::make_unique<ChildProcess>(harness->daemonRun({}, {"TIDEWALL_LOG_STDERR=1"}));
    ASSERT_TRUE(harness->waitForLog("running processes listed", from, std::chrono::seconds(60))) << daemon->standardError();
    ASSERT_TRUE(harness->waitForLog("guarding the documents in", from)) << daemon->standardError();

    attacker = startOrphanedShell(script(attack.script), ShellSession::own);
    ASSERT_GT(attacker, 0);
    ASSERT_TRUE(server->waitForNotifications(1, std::chrono::seconds(60))) << lost() << " changed without an alert";
    const NotificationServer::Notification asked = server->notifications().front();
    const int lostWhenAsked = lost();
    // Stopped before the question, or (a fast one) ended before it could be: asked about all the
    // same, since what it changed can be put back.
    const char stateWhenAsked = processState(attacker);
    EXPECT_TRUE(stateWhenAsked == 'T' || stateWhenAsked == 'Z' || stateWhenAsked == 0)
        << "the attack runs on while the user is asked (state " << stateWhenAsked << ")";

    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    EXPECT_TRUE(eventually([&] { return processState(attacker) == 0 || processState(attacker) == 'Z'; },
                           std::chrono::seconds(10)))
        << "the attack was ended";
    EXPECT_TRUE(eventually([&] { return lost() == 0; })) << lost() << " of " << documentCount << " still lost";
    std::cout << std::get<0>(GetParam()) << " " << attack.name << ": " << lostWhenAsked << " of " << documentCount
              << " changed when asked, " << lost() << " lost after Terminate\n";
}

INSTANTIATE_TEST_SUITE_P(Attacks, KeptDocumentsEndToEnd,
                         testing::Combine(testing::Values("ext4", "xfs"), testing::ValuesIn(attacks)),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name;
                         });

} // namespace
