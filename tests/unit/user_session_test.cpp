/*
 * Checks how the program looks up users, gives up root for good, runs work in a child process and
 * forms the address of a user's session bus. Because becoming another user cannot be undone, that
 * step happens in a forked child, which sends a snapshot of its identity and open descriptors back
 * through a pipe. Changing to another user needs these tests to start as root.
 */
#include "Platform/UserSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::UserIdentity;
using platform::becomeUser;
using platform::lookUpUser;
using platform::runInChild;
using platform::sessionBusAddress;
using platform::userNameOf;

namespace {

// Log lines go to stderr too, so that a test can read them back.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Copied through a pipe as raw bytes, so it holds fixed arrays and no pointers. The defaults
// describe a failure: a snapshot that never arrived cannot pass for a successful change of user.
struct Observed {
    bool became = false;
    // Real, effective and saved id, in that order; a saved id left at 0 would allow a return to
    // root.
    uid_t ids[3]{};
    gid_t groupIds[3]{};
    int groupCount = -1;
    gid_t groups[64]{};
    bool inheritedStillOpen = true;
    bool keptStillOpen = false;
    bool regainedRoot = true;
};

// Runs becomeUser in a forked child and reports what the child then was.
Observed becomeInChild(const UserIdentity& user)
{
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const int inherited = open("/dev/null", O_RDONLY); // no O_CLOEXEC: a leak would survive exec
    const pid_t child = fork();
    if (child == 0) {
        Observed seen;
        close(report[0]);
        // The pipe's write end is named as the descriptor to keep; the snapshot could not be sent
        // if it were closed with the others.
        seen.became = becomeUser(user, report[1]);
        getresuid(&seen.ids[0], &seen.ids[1], &seen.ids[2]);
        getresgid(&seen.groupIds[0], &seen.groupIds[1], &seen.groupIds[2]);
        seen.groupCount = getgroups(64, seen.groups);
        seen.inheritedStillOpen = fcntl(inherited, F_GETFD) != -1;
        seen.keptStillOpen = fcntl(report[1], F_GETFD) != -1;
        // Tried last, because success would change the ids recorded above.
        seen.regainedRoot = setuid(0) == 0 || seteuid(0) == 0;
        // Using _exit keeps the forked copy from running the test program's exit handlers or
        // continuing with its tests.
        _exit(write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    // The parent has to close its own write end before reading; otherwise a child that died early
    // would leave the read waiting forever.
    close(report[1]);
    close(inherited);
    Observed seen;
    EXPECT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(report[0]);
    waitpid(child, nullptr, 0);
    return seen;
}

TEST(BecomeUser, DropsGroupsGroupAndUserForGood)
{
    const auto nobody = lookUpUser("nobody");
    ASSERT_TRUE(nobody);
    const Observed seen = becomeInChild(*nobody);
    ASSERT_TRUE(seen.became);
    EXPECT_THAT(seen.ids, testing::Each(nobody->uid));
    EXPECT_THAT(seen.groupIds, testing::Each(nobody->gid));
    ASSERT_GE(seen.groupCount, 0);
    // getgroups fills just the first groupCount entries, so the rest of the array is left out.
    EXPECT_THAT(std::vector<gid_t>(seen.groups, seen.groups + seen.groupCount),
                testing::UnorderedElementsAreArray(nobody->groups));
    EXPECT_FALSE(seen.regainedRoot);
    EXPECT_FALSE(seen.inheritedStillOpen);
    EXPECT_TRUE(seen.keptStillOpen);
}

TEST(BecomeUser, RefusesRoot)
{
    const auto root = lookUpUser(uid_t{0});
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_FALSE(becomeInChild(*root).became);
}

TEST(LookUpUser, ByNameAndByUidAgree)
{
    const auto byName = lookUpUser("nobody");
    ASSERT_TRUE(byName);
    const auto byUid = lookUpUser(byName->uid);
    ASSERT_TRUE(byUid);
    EXPECT_EQ(byUid->name, "nobody");
    EXPECT_EQ(byUid->gid, byName->gid);
    // The primary group is part of the list, which is why the group comparison above needs no
    // extra entry.
    EXPECT_THAT(byName->groups, testing::Contains(byName->gid));
    EXPECT_FALSE(lookUpUser("tidewall-no-such-user"));
}

TEST(UserNameOf, NamesKnownUidsOnly)
{
    const auto nobody = lookUpUser("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(userNameOf(nobody->uid), "nobody");
    EXPECT_EQ(userNameOf(0), "root");
    EXPECT_EQ(userNameOf(2147480000), std::nullopt);
}

// The work runs in another process, and its result, or the signal that ended it, comes back.
TEST(RunInChild, ReportsHowTheChildEnded)
{
    const pid_t parent = getpid();
    int touched = 0;
    EXPECT_EQ(runInChild("the test child", [&] {
        touched = 1;
        // Returns 42 only in a process other than the test's own.
        return getpid() != parent ? 42 : 1;
    }), 42);
    // The child wrote to its own copy of the variable, so the parent's copy stays 0.
    EXPECT_EQ(touched, 0);
    EXPECT_EQ(runInChild("the test child", [] { return 0; }), 0);
    // The child dies inside raise and has no exit code; -1 marks that.
    EXPECT_EQ(runInChild("the test child", [] { return raise(SIGKILL); }), -1);
}

// With SIGCHLD ignored the kernel reaps the child itself: there is nothing left to wait for.
TEST(RunInChild, AChildThatCannotBeWaitedForIsLogged)
{
    const auto previous = signal(SIGCHLD, SIG_IGN);
    testing::internal::CaptureStderr();
    const std::optional<int> code = runInChild("the test child", [] { return 0; });
    const std::string logged = testing::internal::GetCapturedStderr();
    // Restored before the checks, so that later tests can wait for their children again.
    signal(SIGCHLD, previous);
    EXPECT_EQ(code, std::nullopt);
    EXPECT_THAT(logged, testing::HasSubstr("failed to wait for the test child"));
}

struct AddressCase {
    const char* root; // "": the machine itself
    const char* expected;
};

class SessionBusAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(SessionBusAddress, EscapesThePathOfTheUsersBus)
{
    EXPECT_EQ(sessionBusAddress(GetParam().root, 1000), GetParam().expected);
}

// Comma, semicolon and equals sign have a meaning of their own in a D-Bus address, so they become
// %2c, %3b and %3d, and a space becomes %20. Slash, hyphen, underscore and dot stay as they are.
INSTANTIATE_TEST_SUITE_P(Roots, SessionBusAddress,
                         testing::Values(AddressCase{"", "unix:path=/run/user/1000/bus"},
                                         AddressCase{"/tmp/stage-1_a.b", "unix:path=/tmp/stage-1_a.b/run/user/1000/bus"},
                                         AddressCase{"/tmp/a b,c;d=e", "unix:path=/tmp/a%20b%2cc%3bd%3de/run/user/1000/bus"}));

} // namespace
