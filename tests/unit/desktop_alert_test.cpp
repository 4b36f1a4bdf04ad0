#include "Platform/DesktopAlert.h"
#include "Platform/UserSession.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UserNotificationServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

using platform::AlertAnswer;
using platform::DesktopAlert;
using platform::UserIdentity;
using platform::lookUpUser;

namespace {

using namespace std::chrono_literals;
using Response = NotificationServer::Response;

// The server the test started: any process of the user is vouched for by this check, which
// records whom it was asked about.
struct RecordingCheck {
    std::shared_ptr<std::vector<pid_t>> asked = std::make_shared<std::vector<pid_t>>();
    std::optional<std::string> refusal;
    platform::NotificationServerCheck check() const
    {
        return [asked = asked, refusal = refusal](const platform::ProcessIdentity& server) {
            asked->push_back(server.pid);
            return refusal;
        };
    }
};

constexpr auto patience = 20s; // only bounds a broken test; nothing is timed
// Log lines are read from stderr; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

class DesktopAlertTest : public testing::Test {
protected:
    void SetUp() override
    {
        user = lookUpUser("nobody");
        ASSERT_TRUE(user);
        bus = std::make_unique<SessionBus>(root.path(), *user);
        ASSERT_TRUE(bus->running());
        alert.serverCheck = vouching.check();
    }

    // The async policy matters: a deferred call would not start before get, and a test waiting for
    // the notification first would wait in vain. The future's destructor waits for show to return,
    // so the captured fixture stays alive for the call.
    std::future<AlertAnswer> showLater() const
    {
        return std::async(std::launch::async, [this] { return alert.show("nobody"); });
    }

    TempDirectory root;
    std::optional<UserIdentity> user;
    std::unique_ptr<SessionBus> bus;
    RecordingCheck vouching;
    // The body contains angle brackets and an ampersand so that their escaping can be checked,
    // along with line breaks and non-ASCII text that must come through unchanged.
    DesktopAlert alert{"evil is \xF0\x9F\x94\x92'ing files!",
                       "proc: (4242) /tmp/x/evil\r\nsign: unsigned\r\n\r\nfiles:\r\n \xE2\x80\xBA /home/a/<b> & c.txt",
                       "/Library/Brightmoor/Tidewall/alertIcon.png", "Terminate", "Allow",
                       std::string(TIDEWALL_BIN_DIR) + "/tidewall-alert", root.path()};
};

TEST_F(DesktopAlertTest, NotifiesAsTheUserWithTheAlertsTextAndButtons)
{
    // Seen while the caller waits for the reply: which program it runs, and where its
    // standard output and error go.
    std::mutex seenLock; // written on the server's thread
    std::string callerProgram, callerOutput, callerError;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification& n) {
        const std::string proc = "/proc/" + std::to_string(n.callerPid);
        std::error_code error;
        std::lock_guard guard(seenLock);
        callerProgram = std::filesystem::read_symlink(proc + "/exe", error).string();
        callerOutput = std::filesystem::read_symlink(proc + "/fd/1", error).string();
        callerError = std::filesystem::read_symlink(proc + "/fd/2", error).string();
        return Response::invoke("default");
    });
    ASSERT_TRUE(server.ready());

    EXPECT_EQ(alert.show("nobody"), AlertAnswer::defaultButton);
    std::lock_guard guard(seenLock);
    EXPECT_EQ(callerProgram, std::filesystem::canonical(alert.program).string()) << "the alert program, started afresh";
    EXPECT_EQ(callerOutput, "/dev/null");
    EXPECT_EQ(callerError, "/dev/null");

    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 1u);
    const auto& n = shown[0];
    EXPECT_EQ(n.callerUid, user->uid); // the bus daemon's view: the child really dropped
    EXPECT_EQ(n.appName, "Tidewall");
    EXPECT_EQ(n.replacesId, 0u);
    EXPECT_EQ(n.appIcon, alert.iconPath);
    EXPECT_EQ(n.summary, alert.header);
    EXPECT_EQ(n.body, "proc: (4242) /tmp/x/evil\r\nsign: unsigned\r\n\r\nfiles:\r\n \xE2\x80\xBA /home/a/&lt;b&gt; &amp; c.txt");
    EXPECT_THAT(n.actions, testing::ElementsAre("default", "Terminate", "alternate", "Allow"));
    EXPECT_EQ(n.urgency, std::optional<uint8_t>(2));
    EXPECT_EQ(n.resident, std::optional<bool>(true));
    EXPECT_EQ(n.expireTimeout, 0);
}

// One response is used up for each showing, so timesShown equals the number of responses in each
// case.
struct AnswerCase {
    const char* name;
    std::vector<Response> responses;
    AlertAnswer expected;
    size_t timesShown;
};

class AlertAnswers : public DesktopAlertTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AlertAnswers, FollowTheInvokedAction)
{
    const AnswerCase& c = GetParam();
    UserNotificationServer server(*bus, NotificationServer::inTurn(c.responses));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(alert.show("nobody"), c.expected);
    EXPECT_EQ(server.notifications().size(), c.timesShown);
}

// A notification that closes without an action is not an answer and is shown again. In
// expiredTwiceThenAnswered two closings with reason 1 lead to a second and a third showing, and
// the third is answered. The names contain letters only because gtest accepts no spaces or
// punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertAnswers,
    testing::Values(AnswerCase{"defaultAction", {Response::invoke("default")}, AlertAnswer::defaultButton, 1},
                    AnswerCase{"alternateAction", {Response::invoke("alternate")}, AlertAnswer::alternateButton, 1},
                    AnswerCase{"dismissedThenAnswered",
                               {Response::close(2), Response::invoke("alternate")},
                               AlertAnswer::alternateButton,
                               2},
                    AnswerCase{"expiredTwiceThenAnswered",
                               {Response::close(1), Response::close(1), Response::invoke("default")},
                               AlertAnswer::defaultButton,
                               3}),
    [](const testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

// Signals for another notification, an unknown action and a forged sender do not end the wait.
TEST_F(DesktopAlertTest, WaitsForAnAnswerMeantForIt)
{
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::leaveOpen()}));
    ASSERT_TRUE(server.ready());
    auto answer = showLater();
    ASSERT_TRUE(server.waitForNotifications(1, patience));
    const uint32_t id = server.notifications()[0].id;

    sd_bus* forger = nullptr;
    ASSERT_GE(sd_bus_new(&forger), 0);
    ASSERT_GE(sd_bus_set_address(forger, bus->address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(forger, 1), 0);
    ASSERT_GE(sd_bus_start(forger), 0);
    ASSERT_GE(sd_bus_emit_signal(forger, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", id, "default"),
              0);
    ASSERT_GE(sd_bus_flush(forger), 0);
    sd_bus_flush_close_unref(forger);

    server.invokeAction(id + 1, "default");
    server.invokeAction(id, "reply");
    server.invokeAction(id, "alternate");
    EXPECT_EQ(answer.get(), AlertAnswer::alternateButton);
    EXPECT_EQ(server.notifications().size(), 1u);
}

// The question went to one server: a server that takes over its name is a stranger until it
// is vouched for, so the alert ends unanswered and the next one asks the new server.
TEST_F(DesktopAlertTest, AServerThatTakesOverTheNameIsAskedOnlyByTheNextAlert)
{
    auto first = std::make_unique<UserNotificationServer>(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(first->ready());
    auto answer = showLater();
    ASSERT_TRUE(first->waitForNotifications(1, patience));

    UserNotificationServer second(*bus, NotificationServer::inTurn({Response::invoke("alternate")}));
    ASSERT_TRUE(second.ready());
    first.reset(); // the waiting server takes the name over

    EXPECT_EQ(answer.get(), AlertAnswer::unanswered);
    EXPECT_TRUE(second.notifications().empty());
    EXPECT_EQ(alert.show("nobody"), AlertAnswer::alternateButton);
    ASSERT_EQ(second.notifications().size(), 1u);
    EXPECT_EQ(second.notifications()[0].callerUid, user->uid);
    EXPECT_EQ(vouching.asked->back(), second.pid());
}

// Only the server the caller vouches for is asked, and only one of the user's own: a refused
// server and one that runs as another user see nothing, and the question stays open.
TEST_F(DesktopAlertTest, AServerNotVouchedForGetsNoQuestion)
{
    ASSERT_TRUE(logsOnStderr);
    {
        UserNotificationServer squatter(*bus, NotificationServer::inTurn({Response::invoke("alternate")}));
        ASSERT_TRUE(squatter.ready());
        DesktopAlert refused = alert;
        RecordingCheck refusing;
        refusing.refusal = "not trusted";
        refused.serverCheck = refusing.check();
        testing::internal::CaptureStderr();
        EXPECT_EQ(refused.show("nobody"), AlertAnswer::unanswered);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("not trusted"));
        EXPECT_THAT(*refusing.asked, testing::ElementsAre(squatter.pid()));
        EXPECT_TRUE(squatter.notifications().empty());

        // Asked again, as the daemon does every few seconds: the same refusal is not said again,
        // a new one is, and so is the old one once it comes back.
        DesktopAlert askedAgain = refused; // the copies share what was said
        testing::internal::CaptureStderr();
        EXPECT_EQ(askedAgain.show("nobody"), AlertAnswer::unanswered);
        EXPECT_EQ(refused.show("nobody"), AlertAnswer::unanswered);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(refusing.asked->size(), 3u) << "asked each time, only quietly";
        RecordingCheck otherCause;
        otherCause.refusal = "still being judged";
        askedAgain.serverCheck = otherCause.check();
        testing::internal::CaptureStderr();
        EXPECT_EQ(askedAgain.show("nobody"), AlertAnswer::unanswered);
        EXPECT_EQ(refused.show("nobody"), AlertAnswer::unanswered);
        const std::string changes = testing::internal::GetCapturedStderr();
        EXPECT_THAT(changes, testing::HasSubstr("still being judged"));
        EXPECT_THAT(changes, testing::HasSubstr("not trusted"));
        EXPECT_TRUE(squatter.notifications().empty());
    }
    {
        NotificationServer ofRoot(bus->address(), NotificationServer::inTurn({Response::invoke("alternate")}));
        ASSERT_TRUE(ofRoot.ready());
        testing::internal::CaptureStderr();
        EXPECT_EQ(alert.show("nobody"), AlertAnswer::unanswered);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("does not run as nobody"));
        EXPECT_TRUE(vouching.asked->empty()) << "the check is not even asked";
        EXPECT_TRUE(ofRoot.notifications().empty());
    }
    {
        DesktopAlert unchecked = alert;
        unchecked.serverCheck = nullptr;
        UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("alternate")}));
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(unchecked.show("nobody"), AlertAnswer::unanswered);
        EXPECT_TRUE(server.notifications().empty());
    }
}

// Any process of the user may try: the alert program can be neither traced nor read, and
// killing it gets no answer but "unanswered".
TEST_F(DesktopAlertTest, TheUsersProcessesCannotReachTheAlertProgram)
{
    UserNotificationServer server(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(server.ready());
    auto answer = showLater();
    ASSERT_TRUE(server.waitForNotifications(1, patience));
    const pid_t alertProcess = server.notifications()[0].callerPid;
    ASSERT_GT(alertProcess, 0);

    // A process of the same user: attach, or open the memory for writing.
    const pid_t intruder = fork();
    if (intruder == 0) {
        if (setgid(user->gid) != 0 || setuid(user->uid) != 0) {
            _exit(100);
        }
        const bool attached = ptrace(PTRACE_ATTACH, alertProcess, nullptr, nullptr) == 0;
        if (attached) {
            waitpid(alertProcess, nullptr, __WALL);
            ptrace(PTRACE_DETACH, alertProcess, nullptr, nullptr);
        }
        const std::string mem = "/proc/" + std::to_string(alertProcess) + "/mem";
        const int fd = open(mem.c_str(), O_RDWR);
        _exit((attached ? 1 : 0) | (fd >= 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(intruder, &status, 0), intruder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the user's process traced the alert program";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the user's process opened the alert program's memory";
    EXPECT_NE(WEXITSTATUS(status), 100);

    ASSERT_EQ(kill(alertProcess, SIGKILL), 0);
    EXPECT_EQ(answer.get(), AlertAnswer::unanswered);
}

// Told to end (as when the daemon that started it ends), the alert program takes its
// notification back: nothing stays on screen that nobody would hear.
TEST_F(DesktopAlertTest, ToldToEndTheAlertTakesItsNotificationBack)
{
    UserNotificationServer server(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(server.ready());
    auto answer = showLater();
    ASSERT_TRUE(server.waitForNotifications(1, patience));
    const auto shown = server.notifications()[0];
    ASSERT_EQ(kill(shown.callerPid, SIGTERM), 0);
    EXPECT_TRUE(server.waitForCloseCall(shown.id, patience));
    EXPECT_EQ(answer.get(), AlertAnswer::unanswered);
}

// A copy the user could read would be traceable from its first instruction: it is not run.
TEST_F(DesktopAlertTest, AnAlertProgramTheUserCanReadIsNotRun)
{
    TempDirectory elsewhere;
    const std::string copy = elsewhere.path() + "/tidewall-alert";
    std::filesystem::copy_file(alert.program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    std::filesystem::permissions(elsewhere.path(), std::filesystem::perms(0755));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("alternate")}));
    ASSERT_TRUE(server.ready());
    DesktopAlert readable = alert;
    readable.program = copy;
    EXPECT_EQ(readable.show("nobody"), AlertAnswer::notShown);
    EXPECT_TRUE(server.notifications().empty());
}

TEST_F(DesktopAlertTest, LosingTheBusWhileWaitingLeavesTheQuestionOpen)
{
    UserNotificationServer server(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(server.ready());
    auto answer = showLater();
    ASSERT_TRUE(server.waitForNotifications(1, patience));
    bus.reset();
    EXPECT_EQ(answer.get(), AlertAnswer::unanswered);
}

enum class Situation { noBus, noServer, serverWithoutActions, unknownUser, rootUser, noAlertProgram };

struct NotShownCase {
    const char* name;
    Situation setup;
};

class AlertNotShown : public DesktopAlertTest, public testing::WithParamInterface<NotShownCase> {};

TEST_P(AlertNotShown, WhenNothingCanShowIt)
{
    const Situation setup = GetParam().setup;
    std::optional<UserNotificationServer> server;
    if (setup != Situation::noServer) {
        server.emplace(*bus, NotificationServer::inTurn({Response::invoke("alternate")}),
                       setup == Situation::serverWithoutActions ? std::vector<std::string>{"body"}
                                                            : std::vector<std::string>{"actions", "body"});
        ASSERT_TRUE(server->ready());
    }
    TempDirectory elsewhere;
    const char* userName = setup == Situation::unknownUser ? "tidewall-no-such-user"
                           : setup == Situation::rootUser  ? "root"
                                                       : "nobody";

    DesktopAlert shown = alert;
    if (setup == Situation::noBus) {
        shown.rootPrefix = elsewhere.path();
    }
    if (setup == Situation::noAlertProgram) {
        shown.program = elsewhere.path() + "/tidewall-alert";
    }
    EXPECT_EQ(shown.show(userName), AlertAnswer::notShown);
    if (server) {
        EXPECT_TRUE(server->notifications().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AlertNotShown,
                         testing::Values(NotShownCase{"noBus", Situation::noBus}, NotShownCase{"noServer", Situation::noServer},
                                         NotShownCase{"serverWithoutActions", Situation::serverWithoutActions},
                                         NotShownCase{"unknownUser", Situation::unknownUser},
                                         NotShownCase{"rootUser", Situation::rootUser},
                                         NotShownCase{"noAlertProgram", Situation::noAlertProgram}),
                         [](const testing::TestParamInfo<NotShownCase>& param) { return std::string(param.param.name); });

// A server that owns the name but never reads its messages, and a bus daemon that is itself
// frozen: each call is given up after its time limit, and the alert counts as not shown
// rather than waiting for good.
class FrozenAlert : public DesktopAlertTest, public testing::WithParamInterface<bool> {};

TEST_P(FrozenAlert, GivesUpAndCountsAsNotShown)
{
    const bool busFrozen = GetParam();
    UserNotificationServer silent(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(silent.ready());
    ASSERT_EQ(kill(busFrozen ? bus->daemonPid() : silent.pid(), SIGSTOP), 0);
    ASSERT_TRUE(logsOnStderr);
    testing::internal::CaptureStderr();
    const AlertAnswer answer = alert.show("nobody");
    const std::string log = testing::internal::GetCapturedStderr();
    kill(busFrozen ? bus->daemonPid() : silent.pid(), SIGCONT);
    EXPECT_EQ(answer, AlertAnswer::notShown);
    EXPECT_THAT(log, testing::HasSubstr("did not answer in time"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenAlert, testing::Values(false, true),
                         [](const auto& param) { return param.param ? "bus" : "server"; });

} // namespace
