/*
 * Checks the signing information derived from the package database, the search for the application
 * bundle around an executable, and the receipt test for App Store applications. Installed files
 * show the normal results, and a small staged dpkg database supplies states that an intact system
 * does not have. Tests that change mounts or network interfaces do so in private namespaces. The
 * receipt tests also run in child processes, since the computer is identified once per process.
 */
#include "Daemon/CodeSigning.h"

#include "tests/support/BundleFixture.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/mount.h>

namespace {

// For files that are no application with a receipt: no receipt roots are needed to judge them.
const std::string noReceiptRoots;

// Only the status: no other key is present when a check fails.
void expectOnlyStatus(const SigningInfo& info, std::int32_t status, const std::string& what)
{
    EXPECT_EQ(info.signatureStatus, status) << what;
    EXPECT_FALSE(info.signingIdentifier) << what;
    // These two fields are optional booleans, and here they convert by whether a value is present.
    // A stored false would fail the check, so the key really has to be absent.
    EXPECT_FALSE(info.signedByApple) << what;
    EXPECT_FALSE(info.fromAppStore) << what;
    EXPECT_FALSE(info.signingAuthorities) << what;
}

TEST(CodeSigning, PackagedFileUnderEitherSpellingIsTheDistributionsCode)
{
    // Both spellings have to lead to the one entry in the package's file list, whichever of them
    // the package recorded.
    for (const char* path : {"/usr/bin/zip", "/bin/zip"}) {
        const SigningInfo info = extractSigningInfo(path, noReceiptRoots);
        EXPECT_EQ(info.signatureStatus, 0) << path;
        EXPECT_EQ(info.signingIdentifier, "zip") << path;
        EXPECT_EQ(info.signedByApple, true) << path;
        EXPECT_FALSE(info.fromAppStore) << path << ": the App Store test is not run for the platform's code";
        // The chain of authorities consists of the distribution's name alone.
        EXPECT_EQ(info.signingAuthorities, std::vector<std::string>{"Debian GNU/Linux"}) << path;
        EXPECT_TRUE(isAppleBinary(path)) << path;
        EXPECT_TRUE(isSignedDevID(path)) << path;
    }
    // bash lists /bin/bash, reached here as /usr/bin/bash.
    EXPECT_EQ(extractSigningInfo("/usr/bin/bash", noReceiptRoots).signingIdentifier, "bash");
}

TEST(CodeSigning, FailuresLeaveOnlyTheStatus)
{
    TempDirectory dir;
    const std::string copy = dir.path() + "/zip";
    std::filesystem::copy_file("/usr/bin/zip", copy);
    // A directory is answered like a file that does not exist, while an empty path has a status of
    // its own. The convenience functions must say no in all of these rows.
    const struct {
        std::string path;
        std::int32_t status;
    } cases[] = {
        {copy, signing_status::unsigned_}, // the same bytes elsewhere: no package lists them there
        {dir.path() + "/missing", signing_status::staticCodeNotFound},
        {dir.path(), signing_status::staticCodeNotFound},
        {"", signing_status::noPath},
    };
    for (const auto& c : cases) {
        expectOnlyStatus(extractSigningInfo(c.path, noReceiptRoots), c.status, c.path);
        EXPECT_FALSE(isAppleBinary(c.path)) << c.path;
        EXPECT_FALSE(isSignedDevID(c.path)) << c.path;
    }
}

// The file keeps its packaged path but no longer its recorded digest. This is a different status
// from a copy elsewhere, which no package lists and which therefore counts as unsigned.
TEST(CodeSigning, ModifiedPackagedFileIsASigningIssue)
{
    TempDirectory dir;
    const std::string changed = dir.path() + "/zip";
    std::filesystem::copy_file("/usr/bin/zip", changed);
    std::ofstream(changed, std::ios::app) << "appended";
    // The mount must be visible to this process only. If the namespace cannot be entered, the
    // ASSERT stops the test before it would cover the system's real zip.
    ASSERT_TRUE(enterPrivateMountNamespace());
    ASSERT_TRUE(bindMount(changed, "/usr/bin/zip"));
    const SigningInfo info = extractSigningInfo("/usr/bin/zip", noReceiptRoots);
    const bool apple = isAppleBinary("/usr/bin/zip");
    // Both answers are gathered first and checked only after the unmount. The process stays in its
    // namespace, so a mount left behind would give later tests the changed file.
    umount("/usr/bin/zip");
    expectOnlyStatus(info, signing_status::signatureFailed, "modified zip");
    EXPECT_FALSE(apple);
}

// The MD5 digest of the one-byte file "x".
const std::string md5OfX = "9dd4e461268c8034f5c8564e155c67a6";

// A dpkg database in dir/db whose one package "tools" lists the files; those in recorded
// with the digest of "x".
void stageDatabase(const TempDirectory& dir, const std::vector<std::string>& listed,
                   const std::vector<std::string>& recorded)
{
    std::string list;
    std::string md5sums;
    for (const std::string& path : listed) {
        list += path + "\n";
    }
    for (const std::string& path : recorded) {
        // The digest file lists paths without their leading slash, so each path passed in must be
        // absolute and not empty. The test below calls this function twice on one directory and
        // relies on the second call replacing the files.
        md5sums += md5OfX + "  " + path.substr(1) + "\n";
    }
    dir.write("db/status", "Package: tools\nStatus: install ok installed\nArchitecture: amd64\n");
    dir.write("db/info/tools.list", list);
    dir.write("db/info/tools.md5sums", md5sums);
}

// The file is first listed without a digest, which makes it known but not verifiable, and then
// with the right one, which makes it valid.
TEST(CodeSigning, StagedDatabaseStatuses)
{
    TempDirectory dir;
    const std::string listed = dir.write("listed", "x");
    dir.write("nameless", "NAME=\"\"\n");
    stageDatabase(dir, {listed}, {});
    const platform::DpkgDatabase database(dir.path() + "/db", dir.path() + "/nameless");
    expectOnlyStatus(extractSigningInfo(listed, noReceiptRoots, database), signing_status::signatureNotVerifiable, "no digest");

    stageDatabase(dir, {listed}, {listed});
    // A second database object is created after the files have changed, so nothing the first one
    // has read can influence the result.
    const platform::DpkgDatabase recorded(dir.path() + "/db", dir.path() + "/nameless");
    const SigningInfo info = extractSigningInfo(listed, noReceiptRoots, recorded);
    EXPECT_EQ(info.signatureStatus, 0);
    EXPECT_EQ(info.signingIdentifier, "tools");
    // A distribution without a name is left out of the chain, like a certificate without one.
    EXPECT_EQ(info.signingAuthorities, std::vector<std::string>{});
}

// The executable of Inner.app also lies inside Outer.app, and the nearer bundle has to win. Being
// inside a bundle is not enough: the path must be the one the bundle's dictionary names, so the
// tool in Resources and the program of Plain.app, which has no dictionary, find nothing.
TEST(CodeSigning, FindAppBundleMatchesOnlyTheInnermostMainExecutable)
{
    TempDirectory dir;
    const std::string outer = dir.path() + "/Outer.app";
    const std::string inner = outer + "/Contents/Library/Inner.app";
    writeInfoPlist(outer, {{"CFBundleExecutable", "Outer"}});
    // The inner dictionary is binary and the outer one is not, so the search is tried with both
    // formats.
    writeInfoPlist(inner, {{"CFBundleExecutable", "Inner"}}, PlistFormat::binary);
    const std::string outerExecutable = dir.write("Outer.app/Contents/MacOS/Outer", "outer");
    const std::string innerExecutable = dir.write("Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", "inner");
    const std::string tool = dir.write("Outer.app/Contents/Resources/tool", "tool");
    const std::string plain = dir.write("Plain.app/Contents/MacOS/Plain", "no information dictionary");

    const struct {
        std::string path;
        std::optional<std::string> bundle;
    } cases[] = {
        {outerExecutable, outer},
        {innerExecutable, inner},
        {tool, std::nullopt},
        {plain, std::nullopt},
        {outer, std::nullopt},
        {"/usr/bin/zip", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = findAppBundle(c.path);
        EXPECT_EQ(found ? std::optional(found->path()) : std::nullopt, c.bundle) << c.path;
    }
    EXPECT_FALSE(fromAppStore(tool, noReceiptRoots)) << "a tool inside a bundle is no application";
}

// A receipt is checked against this computer, which the run identifies once: each case needs
// a process of its own.
class AppStoreDeathTest : public testing::Test {
protected:
    // The three applications are alike except for the one thing each is named after. They must
    // exist before the database is staged, because it lists them by the paths returned here.
    void SetUp() override
    {
        receiptRoots = dir.write(std::string(layout::receiptRootsName), readFile(fixtures + "roots.pem"));
        valid = application("Valid", "valid.receipt");
        copied = application("Copied", "other-computer.receipt");
        // Carries the same receipt as the valid application but is left out of the database, so
        // only the missing signature can make it fail.
        unlisted = application("Unlisted", "valid.receipt");
        stageDatabase(dir, {valid, copied}, {valid, copied});
    }
    // A file that cannot be opened yields an empty string without an error, so a missing fixture
    // shows up only later, as a receipt or root list that does not verify.
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A bundle of "com.example.Sample" 1.4 holding the receipt; returns its main executable.
    std::string application(const std::string& name, const std::string& receipt)
    {
        const std::string bundle = dir.path() + "/" + name + ".app";
        writeInfoPlist(bundle, {{"CFBundleExecutable", "Sample"},
                                {"CFBundleIdentifier", "com.example.Sample"},
                                {"CFBundleShortVersionString", "1.4"}});
        dir.write(name + ".app/Contents/_MASReceipt/receipt", readFile(fixtures + receipt));
        // The contents must be exactly this one byte, because the staged database records the
        // digest of "x" for the executable.
        return dir.write(name + ".app/Contents/MacOS/Sample", "x");
    }

    // The literals are joined by the compiler, so the macro has to expand to a string literal.
    const std::string fixtures = TIDEWALL_FIXTURE_DIR "/receipts/";
    TempDirectory dir;
    std::string receiptRoots;
    std::string valid;
    std::string copied;
    std::string unlisted;
};

// Two receipts are judged on one computer and only the matching one may pass. The third
// application shows that a good receipt does not make up for a missing signature.
TEST_F(AppStoreDeathTest, OnlyASignedApplicationWithThisComputersReceipt)
{
    const platform::DpkgDatabase database(dir.path() + "/db", "/etc/os-release");
    // The block runs in a child process, so the private network and the en0 set up in it vanish
    // with the child. The values are printed before _Exit, which skips normal cleanup, and the
    // exit code and the text are both compared. On failure the printed line tells which of the
    // four conditions was wrong.
    EXPECT_EXIT(
        {
            PrivateNetwork network;
            const bool ready = network.entered() && network.setInterface("en0", "02:54:57:00:00:01");
            const bool fromThisComputer = fromAppStore(valid, receiptRoots, database);
            const bool fromAnother = fromAppStore(copied, receiptRoots, database);
            const bool unsignedApp = fromAppStore(unlisted, receiptRoots, database);
            std::fprintf(stderr, "ready %d valid %d copied %d unsigned %d\n", ready, fromThisComputer, fromAnother,
                         unsignedApp);
            std::_Exit(ready && fromThisComputer && !fromAnother && !unsignedApp ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ready 1 valid 1 copied 0 unsigned 0");
}

// Uses the application and receipt that pass in the test above, so the absence of en0 is what
// makes the difference.
TEST_F(AppStoreDeathTest, WithoutEn0NoReceiptVerifies)
{
    const platform::DpkgDatabase database(dir.path() + "/db", "/etc/os-release");
    // Whether the private network was entered is part of the result. Otherwise a failure to enter
    // it could pass for a rejected receipt.
    EXPECT_EXIT(
        {
            PrivateNetwork network;
            const bool verified = fromAppStore(valid, receiptRoots, database);
            std::fprintf(stderr, "entered %d valid %d\n", network.entered(), verified);
            std::_Exit(network.entered() && !verified ? 0 : 1);
        },
        testing::ExitedWithCode(0), "entered 1 valid 0");
}

} // namespace
