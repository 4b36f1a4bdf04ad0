#include "Daemon/UpdateCheck.h"
#include "Platform/UserSession.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpServer.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"
#include "tests/support/StandInBrowsers.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::UserIdentity;
using platform::lookUpUser;

namespace {

// Taken from the build's program directory, so the offer tests run the alert program found there
// and need no installed copy.
const std::string alertProgram = std::string(TIDEWALL_BIN_DIR) + "/tidewall-alert";

using namespace std::chrono_literals;
using Reply = HttpServer::Reply;
using Response = NotificationServer::Response;

// Places the version in the "Tidewall?" entry beside a foreign entry with 9.9.9, which is higher
// than the versions the tests publish. A reader that took the wrong entry would therefore report
// 9.9.9 and fail. The numeric size member checks that unrelated members are tolerated.
std::string listWith(const std::string& version)
{
    return R"({"Other?": {"version": "9.9.9"}, "Tidewall?": {"version": ")" + version + R"(", "size": 7}})";
}

class UpdateCheckTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        // The address has to be in the environment before a check runs; a test that needs another
        // server overwrites it and relies on TearDown to clear it.
        setenv("TIDEWALL_PRODUCT_LIST_URL", server.url("/products.json").c_str(), 1);
    }
    void TearDown() override { unsetenv("TIDEWALL_PRODUCT_LIST_URL"); }
    // Serves the body with status 200. Cases that need an error status or a redirect call
    // server.serve themselves.
    void publish(const std::string& body) { server.serve("/products.json", Reply{200, body, {}}); }

    HttpServer server;
    ConsoleUserName consoleUser;
    // UpgradeOffer replaces the icon and the root prefix with its staged directory before any
    // alert is due.
    Alerter alerter{alertProgram, layout::daemonFileUnder("", layout::alertIconName), ""};
};

// The site is a list of path and reply pairs because one case can need several pages: the redirect
// serves both the old and the new address.
struct ListCase {
    const char* name;
    std::vector<std::pair<std::string, Reply>> site;
    bool expectedNew;
    // None when no version can be read from the list. It is kept apart from expectedNew because a
    // version can be readable and still not newer, as with 1.1.9.
    std::optional<std::string> expectedLatest;
};

class ProductList : public UpdateCheckTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ProductList, DecidesWhetherAVersionIsNewer)
{
    const ListCase& c = GetParam();
    for (const auto& [path, reply] : c.site) {
        server.serve(path, reply);
    }
    EXPECT_EQ(getLatestVersion(), c.expectedLatest);
    // The marker shows when isNewVersion writes its argument. With 1.1.9 on the list it returns
    // false but still stores "1.1.9"; with an unreadable list the marker has to survive.
    std::string latest = "untouched";
    EXPECT_EQ(isNewVersion(latest), c.expectedNew);
    EXPECT_EQ(latest, c.expectedLatest.value_or("untouched"));
}

// In minorComparedAsNumber, text order would put 1.10.0 before 1.2.0, but 10 is greater than 2, so
// it counts as newer. The oversized list is well-formed and names 2.0.0, so its two MiB of padding
// are the one reason to reject it. The error page carries a list that would count with status 200,
// which shows that the status matters. The unparsable list breaks off inside the version string,
// and the moved list is found by following the Location header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductList,
    testing::Values(
        ListCase{"same", {{"/products.json", {200, listWith("1.2.0"), {}}}}, false, "1.2.0"},
        ListCase{"patchNewer", {{"/products.json", {200, listWith("1.2.1"), {}}}}, true, "1.2.1"},
        ListCase{"minorComparedAsNumber", {{"/products.json", {200, listWith("1.10.0"), {}}}}, true, "1.10.0"},
        ListCase{"older", {{"/products.json", {200, listWith("1.1.9"), {}}}}, false, "1.1.9"},
        ListCase{"entryMissing", {{"/products.json", {200, R"({"Other?": {"version": "9.9.9"}})", {}}}}, false, {}},
        ListCase{"topLevelArray", {{"/products.json", {200, R"([{"Tidewall?": {"version": "2.0.0"}}])", {}}}}, false, {}},
        ListCase{"entryNotDictionary", {{"/products.json", {200, R"({"Tidewall?": "2.0.0"})", {}}}}, false, {}},
        ListCase{"versionNotText", {{"/products.json", {200, R"({"Tidewall?": {"version": 2.1}})", {}}}}, false, {}},
        ListCase{"unparsable", {{"/products.json", {200, R"({"Tidewall?": {"version": "2.0)", {}}}}, false, {}},
        ListCase{"empty", {{"/products.json", {200, "", {}}}}, false, {}},
        ListCase{"oversized",
                 {{"/products.json",
                   {200, R"({"Tidewall?": {"version": "2.0.0"}, "padding": ")" + std::string(2 << 20, 'x') + "\"}", {}}}},
                 false,
                 {}},
        ListCase{"errorPage", {{"/products.json", {500, listWith("2.0.0"), {}}}}, false, {}},
        ListCase{"moved",
                 {{"/products.json", {301, "", {"Location: /v2/products.json"}}},
                  {"/v2/products.json", {200, listWith("1.2.1"), {}}}},
                 true,
                 "1.2.1"}),
    [](const testing::TestParamInfo<ListCase>& param) { return std::string(param.param.name); });

TEST_F(UpdateCheckTest, UnreachableListMeansNoNewVersionAndEndsTheCheckQuietly)
{
    std::string downURL;
    {
        // This server lives just long enough to give out an address. Leaving the block destroys
        // it, so the address is well-formed but nobody answers there.
        HttpServer gone;
        downURL = gone.url("/products.json");
    }
    setenv("TIDEWALL_PRODUCT_LIST_URL", downURL.c_str(), 1);
    std::string latest = "untouched";
    EXPECT_FALSE(isNewVersion(latest));
    EXPECT_EQ(latest, "untouched");

    // With a user already present the check has no login to wait for, so the pauses counted below
    // do not depend on one.
    consoleUser.store(std::make_shared<const std::string>("nobody"));
    int pauses = 0;
    checkForUpdate(consoleUser, alerter, [&](std::chrono::seconds) { ++pauses; });
    // A further attempt after the failed fetch would need another pause and raise the count above
    // two.
    EXPECT_EQ(pauses, 2);
}

// Binding with port 0, which the zeroed address holds, makes the kernel choose an unused port;
// getsockname reads the choice back. Closing the socket releases the port so that the TLS server
// can bind it.
int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A libcurl write callback: it has to return the number of bytes it took, since any other count
// makes libcurl abort the transfer. The data has no terminating zero, hence the explicit length.
// It may be called several times for one body, so it appends.
size_t appendTo(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// An HTTPS server with a certificate of its own that no authority vouches for: the list it
// serves must not count, although a client that trusts the certificate reads it fine.
TEST_F(UpdateCheckTest, RefusesAListFromAServerItCannotVerify)
{
    TempDirectory site;
    site.write("products.json", listWith("1.2.1"));
    const std::string key = site.path() + "/key.pem";
    const std::string certificate = site.path() + "/certificate.pem";
    // The key stays unencrypted (-nodes) so that the server can start without asking for a
    // passphrase. The alternative name has to hold the IP address: without it the trusting client
    // below would fail on the address, and the test could not tell that apart from a missing
    // authority.
    ASSERT_EQ(runProgram({{"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          {}, {}, {}})
                  .exitStatus,
              0);
    const int port = freeLoopbackPort();
    // With -WWW, s_server resolves requested paths against its working directory, so the last
    // argument changes to the site's directory; otherwise products.json would not be found.
    ChildProcess tlsServer({{"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                             "-cert", certificate, "-key", key},
                            {},
                            {},
                            [&] { (void)!chdir(site.path().c_str()); }});
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/products.json";

    std::string trustedBody;
    // Each attempt uses a new handle and names the server's own certificate as the authority.
    // While the server is not yet listening the transfer fails and the body stays empty, so the
    // attempt is repeated, for up to five seconds.
    eventually(
        [&] { // until the server listens
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &trustedBody);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            return !trustedBody.empty();
        },
        5s);
    // This is the control: the server runs, the certificate fits the address and the list is
    // readable. What is refused below is thus refused for want of a known authority.
    ASSERT_THAT(trustedBody, testing::HasSubstr("1.2.1"));

    setenv("TIDEWALL_PRODUCT_LIST_URL", url.c_str(), 1);
    // The list names 1.2.1, which is newer than 1.2.0, so accepting it would show up both here and
    // in isNewVersion.
    EXPECT_EQ(getLatestVersion(), std::nullopt);
    std::string latest = "untouched";
    EXPECT_FALSE(isNewVersion(latest));
}

struct OrderCase {
    const char* a;
    const char* b;
    int expected; // sign of the comparison
};

class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, ComparesRunsOfDigitsAsNumbers)
{
    const OrderCase& c = GetParam();
    // compareVersions promises just a sign, so any positive result becomes 1 and any negative one
    // -1; for 5 this gives 1 - 0.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.expected);
    // Swapping the operands has to flip the sign, which also covers the opposite order of each
    // case.
    EXPECT_EQ(sign(compareVersions(c.b, c.a)), -c.expected);
}

// A version that is a prefix of another sorts first, so 1.2 comes before 1.2.0 and the empty
// string before 1.2.0. Leading zeros carry no weight: 02 equals 2. The long runs of nines exceed a
// 64-bit integer and differ in their last digit, so a comparison that converted them to such
// integers would overflow or find them equal.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         testing::Values(OrderCase{"1.10.0", "1.9.0", 1}, OrderCase{"1.2.0", "1.2.0", 0},
                                         OrderCase{"1.2", "1.2.0", -1}, OrderCase{"2.0", "10.0", -1},
                                         OrderCase{"1.02.0", "1.2.0", 0}, OrderCase{"1.2.0", "", 1},
                                         OrderCase{"1.2.0b", "1.2.0a", 1},
                                         OrderCase{"1.99999999999999999999999", "1.99999999999999999999998", 1}));

struct WaitCase {
    const char* name;
    std::optional<std::chrono::seconds> loginAt; // none: logged in before the thread starts
    // The two bounds leave room for where in the polling interval the login falls; they are equal
    // when no login has to be awaited.
    std::chrono::seconds earliestCheck;
    std::chrono::seconds latestCheck;
};

class WaitingRule : public UpdateCheckTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingRule, ChecksOnceShortlyAfterALogin)
{
    const WaitCase& c = GetParam();
    // The published version equals the installed one, so the check ends after the fetch and no
    // alert is raised.
    publish(listWith("1.2.0"));
    if (!c.loginAt) {
        consoleUser.store(std::make_shared<const std::string>("nobody"));
    }
    std::chrono::seconds now{0};
    bool checkedWhileWaiting = false;
    // The callback is the clock of this test: it adds each requested pause to now and returns at
    // once, so an hour of waiting costs no real time. The login is stored during a pause, which
    // means the check can notice it only after that pause.
    checkForUpdate(consoleUser, alerter, [&](std::chrono::seconds pause) {
        // Looked at before the clock advances: a request already recorded when another pause
        // begins means the list was fetched too early.
        checkedWhileWaiting = checkedWhileWaiting || !server.requestedPaths().empty();
        now += pause;
        if (c.loginAt && now >= *c.loginAt) {
            consoleUser.store(std::make_shared<const std::string>("nobody"));
        }
        if (now > 48h) { // a broken wait: end it through a login rather than hang
            consoleUser.store(std::make_shared<const std::string>("nobody"));
        }
    });
    EXPECT_FALSE(checkedWhileWaiting);
    // Exactly one path also rules out a second fetch after the first.
    EXPECT_EQ(server.requestedPaths(), std::vector<std::string>{"/products.json"});
    EXPECT_GE(now, c.earliestCheck);
    EXPECT_LE(now, c.latestCheck);
}

// The check is due 10 to 20 seconds after the login. A login at 3605 seconds falls between round
// steps and moves both bounds by the same five seconds, to 3615 and 3625.
INSTANTIATE_TEST_SUITE_P(Cases, WaitingRule,
                         testing::Values(WaitCase{"userAlreadyThere", std::nullopt, 20s, 20s},
                                         WaitCase{"loginAfterAnHour", 3600s, 3610s, 3620s},
                                         WaitCase{"loginBetweenSteps", 3605s, 3615s, 3625s}),
                         [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// The offer itself, end to end: a real session bus with a notification server that answers,
// and stand-in browsers that report the page they were asked to open and as whom.
struct OfferCase {
    const char* name;
    // What the notification server claims to support. Without "actions" the offer's buttons cannot
    // work, and the offer is then not shown at all.
    std::vector<std::string> capabilities;
    // Used up in order, one per notification shown.
    std::vector<Response> answers;
    size_t timesShown;
    bool pageOpened;
};

class UpgradeOffer : public UpdateCheckTest, public testing::WithParamInterface<OfferCase> {
protected:
    // Runs once for the suite, before its first case. Mounts made afterwards by this process stay
    // out of the rest of the system.
    static void SetUpTestSuite() { ASSERT_TRUE(enterPrivateMountNamespace()); }

    void SetUp() override
    {
        UpdateCheckTest::SetUp();
        nobody = lookUpUser("nobody");
        ASSERT_TRUE(nobody);
        ASSERT_TRUE(browsers.install());
        // The root also tells the alert and the browser where the user's session is.
        alerter.icon = layout::daemonFileUnder(stage.path(), layout::alertIconName);
        alerter.rootPrefix = stage.path();
        setenv("TIDEWALL_PRODUCT_PAGE_URL", "https://brightmoor.example/products/tidewall.html?from=test", 1);
        bus = std::make_unique<SessionBus>(stage.path(), *nobody);
        ASSERT_TRUE(bus->running());
        // The server this test starts may take the notice.
        alerter.serverCheck = [](const platform::ProcessIdentity&) { return std::optional<std::string>(); };
    }
    void TearDown() override
    {
        unsetenv("TIDEWALL_PRODUCT_PAGE_URL");
        UpdateCheckTest::TearDown();
    }

    std::optional<UserIdentity> nobody;
    StandInBrowsers browsers;
    TempDirectory stage;
    // Created in SetUp because its arguments are known only there. As the last member it is
    // destroyed first, while the stage it was started in still exists.
    std::unique_ptr<SessionBus> bus;
};

TEST_P(UpgradeOffer, OpensTheProductPageOnlyOnUpgrade)
{
    const OfferCase& c = GetParam();
    UserNotificationServer notifications(*bus, NotificationServer::inTurn(c.answers), c.capabilities);
    ASSERT_TRUE(notifications.ready());
    publish(listWith("1.10.0"));
    consoleUser.store(std::make_shared<const std::string>("nobody"));

    checkForUpdate(consoleUser, alerter, [](std::chrono::seconds) {});

    const auto shown = notifications.notifications();
    ASSERT_EQ(shown.size(), c.timesShown);
    if (!shown.empty()) {
        EXPECT_EQ(shown[0].callerUid, nobody->uid);
        EXPECT_EQ(shown[0].summary, "a new version (1.10.0) is available!");
        EXPECT_EQ(shown[0].body, "currently, you have version 1.2.0 installed");
        EXPECT_EQ(shown[0].appIcon, layout::daemonFileUnder(stage.path(), "alertIcon.png"));
        EXPECT_THAT(shown[0].actions, testing::ElementsAre("default", "Upgrade", "alternate", "Ignore"));
    }
    ASSERT_EQ(browsers.opened(), c.pageOpened);
    if (c.pageOpened) {
        auto report = browsers.report();
        EXPECT_EQ(report["url"], "https://brightmoor.example/products/tidewall.html?from=test");
        EXPECT_EQ(report["uid"], std::to_string(nobody->uid));
    }
}

// In dismissedThenUpgrade the first notification is closed without a choice, so the offer is shown
// again; the second answer picks Upgrade, which gives two showings and an opened page. In
// cannotBeShown the server lacks "actions", so nothing is shown and no page opens.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeOffer,
    testing::Values(OfferCase{"upgrade", {"actions"}, {Response::invoke("default")}, 1, true},
                    OfferCase{"ignore", {"actions"}, {Response::invoke("alternate")}, 1, false},
                    OfferCase{"dismissedThenUpgrade", {"actions"}, {Response::close(2), Response::invoke("default")}, 2, true},
                    OfferCase{"cannotBeShown", {"body"}, {}, 0, false}),
    [](const testing::TestParamInfo<OfferCase>& param) { return std::string(param.param.name); });

} // namespace
