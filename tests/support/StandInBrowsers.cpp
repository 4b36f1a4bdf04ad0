/*
 * Puts shell scripts in the place of web browsers and reads back how they were started. The
 * constructor writes the scripts, install() mounts their folder over /usr/local/bin, and a run
 * leaves key=value lines in the results folder. Control goes the other way through the same
 * folder: behave() leaves a marker file there, which the script looks for after reporting.
 */
#include "tests/support/StandInBrowsers.h"

#include "tests/support/MountNamespace.h"

#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

constexpr const char* browserPath = "/usr/local/bin";

// The report is written under a temporary name and then renamed, so opened() cannot see half of
// it. A lingering script execs sleep, which keeps the pid it has just reported.
std::string script(const std::string& results)
{
    return "#!/bin/sh\n"
           "out='" + results + "'\n"
           "{\n"
           "  echo \"uid=$(id -u)\"\n"
           "  echo \"ruid=$(id -ru)\"\n"
           "  echo \"gid=$(id -g)\"\n"
           "  echo \"groups=$(id -G)\"\n"
           "  echo \"url=$1\"\n"
           "  echo \"pid=$$\"\n"
           "  echo \"opener=$PPID\"\n"
           "  echo \"display=$DISPLAY\"\n"
           "  echo \"wayland=$WAYLAND_DISPLAY\"\n"
           "  echo \"runtime=$XDG_RUNTIME_DIR\"\n"
           "  echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"\n"
           "  echo \"home=$HOME\"\n"
           "  echo \"user=$USER\"\n"
           "  echo \"marker=${TIDEWALL_TEST_MARKER-unset}\"\n"
           "  [ -e /proc/$$/fd/" + std::to_string(StandInBrowsers::leakProbeFd) + " ] && echo leak=yes || echo leak=no\n"
           "} > \"$out/report.tmp\" && mv \"$out/report.tmp\" \"$out/opened\"\n"
           "[ -e \"$out/linger\" ] && exec sleep 60\n"
           "[ -e \"$out/fail\" ] && exit 1\n"
           "exit 0\n";
}

} // namespace

StandInBrowsers::StandInBrowsers()
{
    // The browsers run as the desktop user, who must be able to leave the report.
    chmod(results_.path().c_str(), 0777);
    chmod(programs_.path().c_str(), 0755);
    for (const char* name : {"x-www-browser", "www-browser"}) {
        writeScript(programs_.path() + "/" + name, script(results_.path()));
    }
}

StandInBrowsers::~StandInBrowsers()
{
    // Only a mount made by install() is undone; MNT_DETACH takes it away even while something
    // still uses it.
    if (installed_) {
        umount2(browserPath, MNT_DETACH);
    }
}

bool StandInBrowsers::install()
{
    installed_ = bindMount(programs_.path(), browserPath);
    return installed_;
}

void StandInBrowsers::behave(Behaviour behaviour) const
{
    std::error_code ignored;
    // Both markers go first, so a call replaces the earlier choice instead of adding to it.
    std::filesystem::remove(results_.path() + "/fail", ignored);
    std::filesystem::remove(results_.path() + "/linger", ignored);
    if (behaviour != Behaviour::succeed) {
        results_.write(behaviour == Behaviour::fail ? "fail" : "linger", "");
    }
}

bool StandInBrowsers::opened() const
{
    return std::filesystem::exists(results_.path() + "/opened");
}

std::map<std::string, std::string> StandInBrowsers::report() const
{
    std::map<std::string, std::string> values;
    std::ifstream in(results_.path() + "/opened");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first equals sign splits the line: "bus=unix:path=/x" gives the key bus and the
        // value "unix:path=/x".
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}
