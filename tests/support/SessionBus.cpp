#include "tests/support/SessionBus.h"

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::UserIdentity;
using platform::becomeUser;

namespace fs = std::filesystem;

SessionBus::SessionBus(const std::string& rootPrefix, const UserIdentity& user) : userName_(user.name)
{
    runtimeDirectory_ = rootPrefix + "/run/user/" + std::to_string(user.uid);
    socketPath_ = runtimeDirectory_ + "/bus";
    fs::create_directories(runtimeDirectory_);
    // The bus user must get through every folder down to its own; with no prefix, "/" stays as it is.
    for (const std::string& folder : {rootPrefix, rootPrefix + "/run", rootPrefix + "/run/user"}) {
        if (!folder.empty()) {
            chmod(folder.c_str(), 0755);
        }
    }
    if (chown(runtimeDirectory_.c_str(), user.uid, user.gid) != 0 || chmod(runtimeDirectory_.c_str(), 0700) != 0) {
        return;
    }
    chmod(configDirectory_.path().c_str(), 0755);
    const std::string config = configDirectory_.write("session.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socketPath_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    chmod(config.c_str(), 0644);

    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (becomeUser(user, ready[1])) {
            const std::string configArg = "--config-file=" + config;
            const std::string printArg = "--print-address=" + std::to_string(ready[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
                  printArg.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    close(ready[1]);
    // The daemon prints its address once it listens; end of file first means it failed.
    std::string printed;
    char c;
    while (child > 0 && read(ready[0], &c, 1) == 1 && c != '\n') {
        printed += c;
    }
    close(ready[0]);
    if (child > 0 && printed.empty()) {
        waitpid(child, nullptr, 0);
        return;
    }
    daemon_ = child;
}

SessionBus::~SessionBus()
{
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
    }
}
