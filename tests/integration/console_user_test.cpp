// The daemon's console-user tracking against staged logind and utmp state: every change is
// picked up by the main loop and reaches the console user the daemon holds (printed by the probe).
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"

#include "Platform/ConsoleUser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace {

std::string lastLine(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        last = line;
    }
    return last;
}

class ConsoleUserTracking : public testing::Test {
protected:
    void start(DaemonHarness::Options options)
    {
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness_ = std::make_unique<DaemonHarness>(options);
        harness_->addUser("alice", 4001);
        harness_->addUser("bob", 4002);
        harness_->addUser("greeter", 4990);
    }

    void startProbe()
    {
        probe_ = std::make_unique<ChildProcess>(
            harness_->programRun({std::string(TIDEWALL_TEST_HELPER_DIR) + "/console_user_probe"}));
    }

    // Waits until the probe's latest report is the expected one.
    void expectUser(const std::string& expected)
    {
        const std::string wanted = "user: " + expected;
        eventually([&] { return lastLine(probe_->standardOutput()) == wanted || probe_->hasEnded(); });
        EXPECT_EQ(lastLine(probe_->standardOutput()), wanted) << probe_->standardOutput() << probe_->standardError();
    }

    std::unique_ptr<DaemonHarness> harness_;
    std::unique_ptr<ChildProcess> probe_;
};

TEST_F(ConsoleUserTracking, LogindLoginSwitchAndLogoutToTheGreeter)
{
    start({});
    harness_->stageSession("c1", 4990, "greeter");
    harness_->activateSession("c1", 4990);
    startProbe();
    expectUser("(none)"); // the login screen has the console
    EXPECT_NE(probe_->standardOutput().find("tracking: yes\n"), std::string::npos);

    harness_->stageSession("c2", 4001);
    harness_->activateSession("c2", 4001);
    expectUser("alice");

    harness_->stageSession("c3", 4002);
    harness_->activateSession("c3", 4002);
    expectUser("bob");

    harness_->removeSession("c3");
    harness_->activateSession("c1", 4990);
    expectUser("(none)");

    harness_->activateSession("c2", 4001);
    expectUser("alice");
    harness_->removeSession("c2");
    harness_->deactivateSeat();
    expectUser("(none)");
}

TEST_F(ConsoleUserTracking, LogindUserAlreadyThereAtStart)
{
    start({});
    harness_->stageSession("c7", 4002);
    harness_->activateSession("c7", 4002);
    startProbe();
    expectUser("bob");
}

// A process is of the console's session by its control group, as logind sees it: in the
// session active on seat0, or in its user's service manager while that session is the user's
// display session. The same user's process anywhere else is not.
TEST_F(ConsoleUserTracking, AProcessIsOfTheConsoleSessionOnlyByItsControlGroup)
{
    start({});
    harness_->stageSession("c1", 4001);
    harness_->stageSession("c2", 4001);
    harness_->activateSession("c1", 4001);
    enum Place { consoleSession, otherSession, noSession, serviceManager };
    const struct {
        Place place;
        std::string displaySession;
        std::optional<std::string> refusal; // a part of the reason, none: of the console's session
    } cases[] = {
        {consoleSession, "c1", std::nullopt},
        {otherSession, "c1", "is of login session c2, not of the console's session c1"},
        {noSession, "c1", "is of no login session at the console (c1)"},
        {serviceManager, "c1", std::nullopt},
        {serviceManager, "c2", "is of no login session at the console (c1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("place " + std::to_string(c.place) + ", display " + c.displaySession);
        harness_->setDisplaySession(4001, c.displaySession);
        ChildProcess process(harness_->programRun({"/bin/sleep", "60"}));
        ASSERT_GT(process.pid(), 0);
        if (c.place == consoleSession || c.place == otherSession) {
            harness_->joinSession(process.pid(), c.place == consoleSession ? "c1" : "c2", 4001);
        } else if (c.place == serviceManager) {
            harness_->joinUserManager(process.pid(), 4001);
        }
        const auto why = platform::ConsoleUser::whyNotInConsoleSession(platform::identifyProcess(process.pid()));
        if (c.refusal) {
            EXPECT_THAT(why.value_or("(taken for the console's)"), testing::HasSubstr(*c.refusal));
        } else {
            EXPECT_EQ(why, std::nullopt);
        }
    }
    harness_->deactivateSeat();
    ChildProcess process(harness_->programRun({"/bin/sleep", "60"}));
    harness_->joinSession(process.pid(), "c1", 4001);
    EXPECT_EQ(platform::ConsoleUser::whyNotInConsoleSession(platform::identifyProcess(process.pid())),
              "no session is active at the console");
}

TEST_F(ConsoleUserTracking, UtmpLocalLoginsWithoutLogind)
{
    start({.logind = false});
    harness_->writeUtmp({});
    startProbe();
    expectUser("(none)");

    const pid_t alive = getpid();
    harness_->writeUtmp({{"alice", "tty1", "", alive, true, 100}});
    expectUser("alice");

    // A remote login is not at the console, however recent: the newest local one is.
    harness_->writeUtmp({{"alice", "tty1", "", alive, true, 100},
                         {"bob", "pts/0", "10.0.0.2", alive, true, 300},
                         {"greeter", "tty2", "", alive, true, 200}});
    expectUser("greeter");

    // The newest local one wins: a terminal on the local display.
    harness_->writeUtmp({{"alice", "tty1", "", alive, true, 100}, {"bob", "pts/1", ":0", alive, true, 300}});
    expectUser("bob");

    // Logged out, or its process gone: nobody.
    const pid_t dead = pidOfEndedProcess();
    harness_->writeUtmp({{"alice", "tty1", "", alive, false, 400}, {"bob", "pts/1", ":0", dead, true, 300}});
    expectUser("(none)");
}

} // namespace
