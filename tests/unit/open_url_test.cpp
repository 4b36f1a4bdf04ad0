#include "Platform/OpenURL.h"
#include "Platform/UserSession.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int leakProbeFd = 50;

// Browsers stand in for the user's: xdg-open finds them first in /usr/local/bin, which the
// tests replace inside a private mount namespace, and they report who and where they ran.
std::string browserScript(const std::string& results)
{
    return "#!/bin/sh\n"
           "out='" + results + "'\n"
           "{\n"
           "  echo \"uid=$(id -u) ruid=$(id -ru) gid=$(id -g) groups=$(id -G)\"\n"
           "  echo \"url=$1\"\n"
           "  echo \"pid=$$ opener=$PPID\"\n"
           "  echo \"display=$DISPLAY wayland=$WAYLAND_DISPLAY\"\n"
           "  echo \"runtime=$XDG_RUNTIME_DIR\"\n"
           "  echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"\n"
           "  echo \"home=$HOME user=$USER marker=${TIDEWALL_TEST_MARKER-unset}\"\n"
           "  [ -e /proc/$$/fd/" + std::to_string(leakProbeFd) + " ] && echo leak=yes || echo leak=no\n"
           "} > \"$out/report.tmp\" && mv \"$out/report.tmp\" \"$out/opened\"\n"
           "[ -e \"$out/linger\" ] && exec sleep 60\n"
           "[ -e \"$out/fail\" ] && exit 1\n"
           "exit 0\n";
}

std::map<std::string, std::string> readReport(const std::string& path)
{
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        // "groups=" holds a space-separated list: keep it whole.
        if (line.rfind("uid=", 0) == 0) {
            const auto groups = line.find(" groups=");
            report["groups"] = line.substr(groups + 8);
            line = line.substr(0, groups);
            words = std::istringstream(line);
        }
        while (words >> word) {
            const auto equals = word.find('=');
            report[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return report;
}

class OpenURLTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Everything mounted below stays inside this test program.
        ASSERT_TRUE(enterPrivateMountNamespace());
    }

    void SetUp() override
    {
        nobody = lookUpUser("nobody");
        ASSERT_TRUE(nobody);
        chmod(results.path().c_str(), 0777);
        chmod(browsers.path().c_str(), 0755);
        for (const char* name : {"x-www-browser", "www-browser"}) {
            writeScript(browsers.path() + "/" + name, browserScript(results.path()));
        }
        ASSERT_TRUE(bindMount(browsers.path(), "/usr/local/bin"));
        // logind's view: nobody's graphical session is on display :7.
        ASSERT_TRUE(mountTmpfs("/run/systemd"));
        std::filesystem::create_directories("/run/systemd/users");
        std::filesystem::create_directories("/run/systemd/sessions");
        std::ofstream("/run/systemd/users/" + std::to_string(nobody->uid)) << "NAME=nobody\nDISPLAY=c7\n";
        std::ofstream("/run/systemd/sessions/c7") << "UID=" << nobody->uid << "\nDISPLAY=:7\n";

        setenv("TIDEWALL_ROOT", stage.path().c_str(), 1);
        setenv("TIDEWALL_TEST_MARKER", "daemon-only", 1);
        runtimeDirectory = stage.path() + "/run/user/" + std::to_string(nobody->uid);
        std::filesystem::create_directories(runtimeDirectory);
        waylandSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = runtimeDirectory + "/wayland-0";
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(waylandSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        const int probe = open("/dev/null", O_RDONLY); // inherited unless the child closes it
        ASSERT_EQ(dup2(probe, leakProbeFd), leakProbeFd);
        close(probe);
    }

    void TearDown() override
    {
        close(leakProbeFd);
        close(waylandSocket);
        umount2("/run/systemd", MNT_DETACH);
        umount2("/usr/local/bin", MNT_DETACH);
        unsetenv("TIDEWALL_ROOT");
        unsetenv("TIDEWALL_TEST_MARKER");
    }

    std::string reportPath() const { return results.path() + "/opened"; }

    std::optional<UserIdentity> nobody;
    TempDirectory results;
    TempDirectory browsers;
    TempDirectory stage;
    std::string runtimeDirectory;
    int waylandSocket = -1;
};

TEST_F(OpenURLTest, OpensAsTheUserInTheirOwnSession)
{
    const std::string url = "https://brightmoor.example/products/tidewall.html?from=1.2.0&x=y";
    ASSERT_TRUE(openURL(url, nobody->uid));

    auto report = readReport(reportPath());
    const std::string uid = std::to_string(nobody->uid);
    EXPECT_EQ(report["uid"], uid);
    EXPECT_EQ(report["ruid"], uid);
    EXPECT_EQ(report["gid"], std::to_string(nobody->gid));
    EXPECT_EQ(report["groups"], std::to_string(nobody->gid));
    EXPECT_EQ(report["url"], url);
    EXPECT_EQ(report["display"], ":7");
    EXPECT_EQ(report["wayland"], "wayland-0");
    EXPECT_EQ(report["runtime"], runtimeDirectory);
    EXPECT_EQ(report["bus"], "unix:path=" + runtimeDirectory + "/bus");
    EXPECT_EQ(report["home"], nobody->home);
    EXPECT_EQ(report["user"], "nobody");
    EXPECT_EQ(report["marker"], "unset"); // the daemon's own environment stays behind
    EXPECT_EQ(report["leak"], "no");
}

struct OutcomeCase {
    const char* name;
    const char* browserMode; // a file the browsers look for; nullptr: none
    bool asRoot;
    bool expectedResult;
    bool browserRuns;
};

class OpenURLOutcome : public OpenURLTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(OpenURLOutcome, FollowsTheOpener)
{
    const OutcomeCase& c = GetParam();
    if (c.browserMode) {
        results.write(c.browserMode, "");
    }
    EXPECT_EQ(openURL("https://brightmoor.example/", c.asRoot ? 0 : nobody->uid), c.expectedResult);
    EXPECT_EQ(std::filesystem::exists(reportPath()), c.browserRuns);
    if (c.browserRuns && c.browserMode == std::string("linger")) {
        // openURL came back while the browser still runs; both it and its opener are ours to end.
        auto report = readReport(reportPath());
        const pid_t browser = std::stoi(report["pid"]);
        EXPECT_EQ(kill(browser, 0), 0);
        kill(std::stoi(report["opener"]), SIGKILL);
        kill(browser, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenURLOutcome,
                         testing::Values(OutcomeCase{"browserFails", "fail", false, false, true},
                                         OutcomeCase{"browserKeepsRunning", "linger", false, true, true},
                                         OutcomeCase{"neverAsRoot", nullptr, true, false, false}),
                         [](const testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

} // namespace
