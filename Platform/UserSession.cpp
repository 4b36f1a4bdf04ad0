#include "Platform/UserSession.h"

#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

std::optional<UserIdentity> identityFrom(const passwd& entry)
{
    UserIdentity user;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name;
    user.home = entry.pw_dir ? entry.pw_dir : "/";
    int count = 16;
    // getgrouplist stores the number of groups it found in count, also when the list is too short.
    // With 40 groups, the first call fails on 16 slots and sets count to 40; the second fits, and
    // the list is cut to the count returned.
    for (;;) {
        user.groups.resize(static_cast<size_t>(count));
        const int previous = count;
        if (getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<size_t>(count));
            return user;
        }
        if (count <= previous) { // no growth asked for: a failure, not a short buffer
            logMsg(LOG_ERR, "failed to list the groups of " + user.name);
            return std::nullopt;
        }
    }
}

// The password database's entry through one of the reentrant look-ups, growing the buffer
// as often as it asks. Null when there is no entry; error then tells why (0: no such user).
template <typename Lookup>
passwd* findEntry(Lookup lookup, passwd& entry, std::vector<char>& buffer, int& error)
{
    // The strings of the entry lie in this buffer, so it must outlive their use. Each ERANGE
    // doubles it: 16384, 32768 and so on.
    buffer.resize(16384);
    passwd* found = nullptr;
    while ((error = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found;
}

template <typename Lookup>
std::optional<UserIdentity> lookUp(const std::string& what, Lookup lookup)
{
    std::vector<char> buffer;
    passwd entry{};
    int error = 0;
    if (!findEntry(lookup, entry, buffer, error)) {
        logMsg(LOG_ERR, "failed to find user " + what + " (" + (error ? std::strerror(error) : "no such user") + ")");
        return std::nullopt;
    }
    return identityFrom(entry);
}

auto byUid(uid_t uid)
{
    return [uid](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    };
}

// Two ranges surround the kept descriptor: for 7, 3 to 6 and then 8 upwards. For 3 the first would
// run from 3 to 2, which the kernel rejects, so it is skipped; below 3 a single range starts at 3.
bool closeInheritedDescriptors(int keepFd)
{
    if (keepFd > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(keepFd - 1), 0u) != 0) {
        return false;
    }
    const unsigned from = keepFd >= 3 ? static_cast<unsigned>(keepFd + 1) : 3u;
    return syscall(SYS_close_range, from, ~0u, 0u) == 0;
}

} // namespace

std::optional<UserIdentity> lookUpUser(const std::string& name)
{
    return lookUp(name, [&](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<UserIdentity> lookUpUser(uid_t uid)
{
    return lookUp(std::to_string(uid), byUid(uid));
}

std::optional<std::string> userNameOf(uid_t uid)
{
    std::vector<char> buffer;
    passwd entry{};
    int error = 0;
    if (!findEntry(byUid(uid), entry, buffer, error)) {
        return std::nullopt;
    }
    return std::string(entry.pw_name);
}

std::string userRuntimeDirectory(std::string_view rootPrefix, uid_t uid)
{
    return layout::rootedUnder(rootPrefix, "/run/user/" + std::to_string(uid));
}

std::string sessionBusAddress(std::string_view rootPrefix, uid_t uid)
{
    // Address values escape every byte outside [-0-9A-Za-z_/.\*] as %xx.
    static constexpr char hex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    for (const unsigned char c : userRuntimeDirectory(rootPrefix, uid) + "/bus") {
        // strchr also finds the terminating NUL, hence the separate test for 0.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c != 0 && std::strchr("-_/.\\*", c));
        if (plain) {
            address += static_cast<char>(c);
        } else {
            // A blank (0x20) becomes %20. The byte is unsigned, so both halves index 0 to 15.
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 0xf];
        }
    }
    return address;
}

// The groups and the gid are set while still root, since setuid gives up the right to change them.
bool becomeUser(const UserIdentity& user, int keepFd)
{
    if (user.uid == 0 || !closeInheritedDescriptors(keepFd)) {
        return false;
    }
    // The mask is inherited through fork and exec, so a signal the parent blocked would stay
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        return false;
    }
    // The group list was resolved before the fork: reading the group database here could
    // block on a lock that another thread of the parent held when it forked.
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0) {
        return false;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        return false;
    }
    // The saved ids count too: a saved uid of 0 would let the process return to root.
    if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid || egid != user.gid ||
        sgid != user.gid) {
        return false;
    }
    // A dropped root process must not be able to take root back.
    return setuid(0) != 0 && seteuid(0) != 0;
}

std::optional<int> runInChild(const std::string& what, const std::function<int()>& work,
                              const std::function<void()>& meanwhile)
{
    const pid_t child = fork();
    if (child < 0) {
        logMsg(LOG_ERR, "failed to start " + what + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    if (child == 0) {
        _exit(work());
    }
    if (meanwhile) {
        meanwhile();
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child) {
        logMsg(LOG_ERR, "failed to wait for " + what + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace platform
