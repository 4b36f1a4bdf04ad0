#pragma once
// Who a desktop user is and where their session lives, and how a child of the root daemon
// becomes that user before it touches anything the user controls.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups; // supplementary groups, resolved before any fork
};

// Looks the user up in the password and group databases; none (and a log line) when unknown.
std::optional<UserIdentity> lookUpUser(const std::string& name);
std::optional<UserIdentity> lookUpUser(uid_t uid);

// The login name of the user with this uid; none, and nothing logged, when the password
// database has no such user.
std::optional<std::string> userNameOf(uid_t uid);

// The user's runtime directory, /run/user/UID, under rootPrefix ("" for the machine itself).
std::string userRuntimeDirectory(std::string_view rootPrefix, uid_t uid);

// The D-Bus address of the user's session bus, unix:path=<runtime directory>/bus, escaped.
std::string sessionBusAddress(std::string_view rootPrefix, uid_t uid);

// For a freshly forked child only: closes every inherited descriptor above stderr except
// keepFd, clears the signal mask, then sets the supplementary groups, the group and the user,
// in that order, and checks that root cannot be regained. Root itself is refused: the user's
// work never runs with the daemon's rights. Only system calls, no locks and no
// allocation, because the parent may have other threads. Returns false on any failure; the
// child must then exit without doing the user's work.
bool becomeUser(const UserIdentity& user, int keepFd = -1);

// Runs work in a forked child, which leaves with work's result through _exit (no exit
// handlers, no flushing of buffers it shares with the parent), and waits for the child through
// interrupted waits. work runs under the same rules as becomeUser: only system calls. Returns
// the child's exit code, -1 when a signal ended it; none when the child could not be started
// or waited for, logged as such about what ("the alert process"). meanwhile, when given, runs
// in the caller once the child has started, before the wait.
std::optional<int> runInChild(const std::string& what, const std::function<int()>& work,
                              const std::function<void()>& meanwhile = {});

} // namespace platform
