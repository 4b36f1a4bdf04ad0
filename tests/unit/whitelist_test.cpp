#include "Daemon/Binary.h"
#include "Daemon/Whitelist.h"
#include "Daemon/BuiltInGrayList.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The log lines are read back from standard error.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

using testing::HasSubstr;

// These stand for the signer's own certificate and the authority that issued it, so the tests can
// list one without the other.
const std::string developer = "Developer ID Application: Example Corp";
const std::string intermediate = "Developer ID Certification Authority";

// The authorities are given from the signing certificate up to the root, and the status is ok, so
// a test that wants a bad signature changes the status afterwards.
SigningInfo validSignature(std::optional<std::string> identifier, std::vector<std::string> authorities)
{
    SigningInfo info;
    info.signatureStatus = signing_status::ok;
    info.signingIdentifier = std::move(identifier);
    info.signedByApple = false;
    info.signingAuthorities = std::move(authorities);
    return info;
}

// Fills in a record without reading the path, so a test can let the same path come back with
// another identifier, as if the file had changed.
BinaryPtr record(const std::string& path, const std::string& identifier, SigningInfo info = {})
{
    auto binary = std::make_shared<Binary>();
    binary->path = path;
    binary->identifier = identifier;
    binary->signingInfo = std::move(info);
    return binary;
}

SigningInfo withStatus(std::int32_t status)
{
    SigningInfo info;
    info.signatureStatus = status;
    return info;
}

// A fresh directory for each test, holding list files under their installed names.
struct Lists {
    TempDirectory dir;
    std::string file(std::string_view name) const { return dir.path() + "/" + std::string(name); }
};

// Uses the program's own writer, so the files have the form the loader expects.
void writeDictionary(const std::string& path, const StringDictionary& entries)
{
    ASSERT_TRUE(writeStringDictionaryFile(path, entries));
}

// The expected flags are independent of each other: one record can be both baselined and approved.
struct FlagCase {
    const char* name;
    BinaryPtr binary;
    bool whiteListed, baseline, approved, grayListed;
};

TEST(WhitelistClassify, SetsEachFlagTheListsAllow)
{
    // The temporary directory object ends with this statement. The lists are filled through
    // setters below, not loaded from files.
    Whitelist lists(TempDirectory().path());
    lists.setWhitelistedDevIDs(std::vector<std::string>{intermediate});
    lists.setGraylistedBinaries(std::vector<std::string>{"python3.11-minimal"});
    // Python is put in both the graylist and the baseline on purpose, to show which one wins.
    lists.setBaselinedBinaries(StringDictionary{{"/usr/bin/base", "base-id"}, {"/opt/unreadable", ""},
                                                {"/opt/broken", "HASH"}, {"/usr/bin/python3.11", "python3.11-minimal"}});
    lists.setUserApprovedBinaries(StringDictionary{{"/opt/approved", "approved-id"}, {"/opt/unreadable", ""},
                                                   {"/opt/broken", "HASH"}});
    // Any authority in the chain is enough for the whitelist: {developer, intermediate, Root}
    // matches through the intermediate, {developer, Root} does not. A failed signature cancels
    // both the whitelist and the graylist even where authority and identifier match, yet an equal
    // hash still counts for the baseline and the approvals. An empty identifier matches a stored
    // empty one. Paths are compared as plain text, so /usr//bin/base does not find the entry for
    // /usr/bin/base.
    const FlagCase cases[] = {
        {"intermediate authority whitelists",
         record("/opt/a", "a", validSignature("a", {developer, intermediate, "Root"})), true, false, false, false},
        {"signing certificate not on the list", record("/opt/b", "b", validSignature("b", {developer, "Root"})),
         false, false, false, false},
        {"signing issue is never whitelisted or graylisted",
         record("/opt/c", "c", [] {
             SigningInfo info = validSignature("python3.11-minimal", {intermediate});
             info.signatureStatus = signing_status::signatureFailed;
             return info;
         }()),
         false, false, false, false},
        {"graylisted identifier: its baseline entry gives no trust",
         record("/usr/bin/python3.11", "python3.11-minimal", validSignature("python3.11-minimal", {"Debian GNU/Linux"})),
         false, false, false, true},
        {"no signing identifier, not graylisted", record("/opt/d", "HASH", validSignature(std::nullopt, {})), false,
         false, false, false},
        {"baselined with the same identifier",
         record("/usr/bin/base", "base-id", validSignature("base-id", {"Debian GNU/Linux"})), false, true, false,
         false},
        {"approved with the same identifier", record("/opt/approved", "approved-id", withStatus(signing_status::unsigned_)),
         false, false, true, false},
        {"empty identifier matches the empty identifier", record("/opt/unreadable", "", withStatus(signing_status::staticCodeNotFound)),
         false, true, true, false},
        {"signing issue still baselined and approved by hash", record("/opt/broken", "HASH", withStatus(signing_status::signatureFailed)),
         false, true, true, false},
        {"another spelling of a path is another entry", record("/usr//bin/base", "base-id"), false, false, false, false},
    };
    for (const auto& c : cases) {
        // The flags are written into the record itself; each case has its own, so no result
        // carries over to the next.
        lists.classify(*c.binary);
        EXPECT_EQ(c.binary->isWhiteListed, c.whiteListed) << c.name;
        EXPECT_EQ(c.binary->isBaseline, c.baseline) << c.name;
        EXPECT_EQ(c.binary->isApproved, c.approved) << c.name;
        EXPECT_EQ(c.binary->isGrayListed, c.grayListed) << c.name;
    }
}

TEST(WhitelistClassify, NeverClearsAFlag)
{
    Whitelist lists(TempDirectory().path());
    const BinaryPtr binary = record("/opt/x", "x");
    binary->isApproved = true;
    binary->isBaseline = true;
    // Neither list knows /opt/x, yet both flags survive. Classifying the same record again
    // therefore does not withdraw trust it already has.
    lists.classify(*binary);
    EXPECT_TRUE(binary->isApproved);
    EXPECT_TRUE(binary->isBaseline);
}

TEST(WhitelistClassify, DropsAndRewritesStaleEntriesForGood)
{
    Lists lists;
    // Each list also holds an unrelated entry, to show that only the stale one is removed.
    const StringDictionary baseline = {{"/opt/tool", "OLDHASH"}, {"/opt/other", "OTHER"}};
    const StringDictionary approvals = {{"/opt/tool", "OLDHASH"}, {"/opt/kept", "KEPT"}};
    writeDictionary(lists.file(layout::installedAppsName), baseline);
    writeDictionary(lists.file(layout::approvedBinariesName), approvals);
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();

    const BinaryPtr changed = record("/opt/tool", "NEWHASH", withStatus(signing_status::unsigned_));
    // The path is known but NEWHASH differs from OLDHASH, so classify removes the entry from both
    // lists and rewrites both files.
    whitelist.classify(*changed);
    EXPECT_FALSE(changed->isBaseline);
    EXPECT_FALSE(changed->isApproved);
    const StringDictionary baselineLeft = {{"/opt/other", "OTHER"}};
    const StringDictionary approvalsLeft = {{"/opt/kept", "KEPT"}};
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::installedAppsName)), baselineLeft);
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::approvedBinariesName)), approvalsLeft);
    EXPECT_EQ(whitelist.baselinedBinaries(), baselineLeft);

    // The old contents coming back do not bring the trust back.
    const BinaryPtr reverted = record("/opt/tool", "OLDHASH");
    // The entries are gone, so even the identifier they once held finds nothing to match.
    whitelist.classify(*reverted);
    EXPECT_FALSE(reverted->isBaseline);
    EXPECT_FALSE(reverted->isApproved);
}

TEST(WhitelistClassify, SameSigningIdentifierAfterAnUpdateKeepsTheBaselineFileAsItIs)
{
    Lists lists;
    writeDictionary(lists.file(layout::installedAppsName), {{"/opt/App.app/Contents/MacOS/App", "com.example.app"}});
    // The bytes alone would not reveal a rewrite with equal contents, so the inode number is
    // recorded as well.
    const auto before = readWholeFile(lists.file(layout::installedAppsName));
    struct stat original {};
    stat(lists.file(layout::installedAppsName).c_str(), &original);
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();
    // For signed software the identifier stays the same across an update, so the entry still
    // matches and there is nothing to save.
    const BinaryPtr updated = record("/opt/App.app/Contents/MacOS/App", "com.example.app",
                                     validSignature("com.example.app", {developer}));
    whitelist.classify(*updated);
    EXPECT_TRUE(updated->isBaseline);
    struct stat after {};
    stat(lists.file(layout::installedAppsName).c_str(), &after);
    EXPECT_EQ(after.st_ino, original.st_ino); // not replaced by a rewrite
    EXPECT_EQ(readWholeFile(lists.file(layout::installedAppsName)), before);
}

TEST(WhitelistClassify, KeepingFilesUnchangedReportsStaleEntriesInstead)
{
    Lists lists;
    writeDictionary(lists.file(layout::approvedBinariesName), {{"/opt/tool", "OLD"}});
    const auto before = readWholeFile(lists.file(layout::approvedBinariesName));
    // In this mode a stale entry is noted for the caller and the file is left alone.
    Whitelist whitelist(lists.dir.path(), Whitelist::FileWrites::keepFilesUnchanged);
    whitelist.loadItems();
    whitelist.classify(*record("/opt/tool", "NEW"));
    // Taking the entries also empties the store, so each is handed out once and the second call
    // returns nothing.
    const auto stale = whitelist.takeStaleEntries();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].listFile, "approvedBinaries.plist");
    EXPECT_EQ(stale[0].path, "/opt/tool");
    EXPECT_EQ(stale[0].storedIdentifier, "OLD");
    EXPECT_TRUE(whitelist.takeStaleEntries().empty());
    EXPECT_EQ(readWholeFile(lists.file(layout::approvedBinariesName)), before);
}

TEST(WhitelistApprovals, CreatedReplacedAndKeptAcrossARestart)
{
    Lists lists;
    {
        Whitelist whitelist(lists.dir.path());
        whitelist.loadItems(); // no approvals file yet
        // The first approval creates the file.
        whitelist.updateApproved(*record("/opt/tool", "FIRST"));
        EXPECT_EQ(readStringDictionaryFile(lists.file(layout::approvedBinariesName)),
                  (StringDictionary{{"/opt/tool", "FIRST"}}));
        // A second approval for the same path replaces the identifier and does not add another
        // entry.
        whitelist.updateApproved(*record("/opt/tool", "SECOND"));
        // A file that could not be identified is stored with an empty identifier, which has to
        // survive saving and loading.
        whitelist.updateApproved(*record("/opt/unreadable", ""));
        EXPECT_EQ(readStringDictionaryFile(lists.file(layout::approvedBinariesName)),
                  (StringDictionary{{"/opt/tool", "SECOND"}, {"/opt/unreadable", ""}}));
    }
    // A new object knows just what reached the file, so the flags below prove that it was written.
    Whitelist restarted(lists.dir.path());
    restarted.loadItems();
    const BinaryPtr tool = record("/opt/tool", "SECOND");
    const BinaryPtr unreadable = record("/opt/unreadable", "");
    restarted.classify(*tool);
    restarted.classify(*unreadable);
    EXPECT_TRUE(tool->isApproved);
    EXPECT_TRUE(unreadable->isApproved);
}

TEST(WhitelistApprovals, FollowsTheFileAndNeverUndoesAnEditAtTheNextSave)
{
    Lists lists;
    const std::string file = lists.file(layout::approvedBinariesName);
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();
    whitelist.updateApproved(*record("/opt/kept", "K"));
    whitelist.updateApproved(*record("/opt/revoked", "R"));
    whitelist.updateApproved(*record("/opt/changed", "OLD"));

    // An edit by hand, or a revoke, read back: what came, went or changed is named.
    ASSERT_TRUE(writeStringDictionaryFile(file, {{"/opt/kept", "K"}, {"/opt/changed", "NEW"}, {"/opt/added", "A"}}));
    EXPECT_EQ(whitelist.reloadApprovals(), (std::set<std::string>{"/opt/added", "/opt/changed", "/opt/revoked"}));
    EXPECT_FALSE(whitelist.isApprovedNow(*record("/opt/revoked", "R")));
    EXPECT_FALSE(whitelist.isApprovedNow(*record("/opt/changed", "OLD")));
    EXPECT_TRUE(whitelist.isApprovedNow(*record("/opt/changed", "NEW")));
    EXPECT_TRUE(whitelist.isApprovedNow(*record("/opt/added", "A")));
    EXPECT_TRUE(whitelist.reloadApprovals().empty());

    // An edit not read back yet, then an "Allow": the save adds to the file as it stands.
    ASSERT_TRUE(writeStringDictionaryFile(file, {{"/opt/kept", "K"}}));
    whitelist.updateApproved(*record("/opt/new", "N"));
    EXPECT_EQ(readStringDictionaryFile(file), (StringDictionary{{"/opt/kept", "K"}, {"/opt/new", "N"}}));

    // The file removed: every approval is gone.
    std::filesystem::remove(file);
    EXPECT_EQ(whitelist.reloadApprovals(), (std::set<std::string>{"/opt/kept", "/opt/new"}));
    EXPECT_FALSE(whitelist.isApprovedNow(*record("/opt/kept", "K")));
}

TEST(WhitelistLoad, MissingMalformedAndUntrustedListsStayAbsentTheGraylistFallsBack)
{
    Lists lists;
    // whiteList.plist missing; grayList.plist of the other shape; installedApps.plist not a
    // property list; approvedBinaries.plist writable by everyone.
    lists.dir.write(std::string(layout::grayListName), "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    lists.dir.write(std::string(layout::installedAppsName), "<plist><dict><key>/x</key>");
    writeDictionary(lists.file(layout::approvedBinariesName), {{"/opt/tool", "ID"}});
    chmod(lists.file(layout::approvedBinariesName).c_str(), 0666);

    testing::internal::CaptureStderr();
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(whitelist.whitelistedDevIDs());
    // Interpreters never become trusted by accident: the graylist the daemon was built with.
    EXPECT_EQ(whitelist.graylistedBinaries(), builtInGrayList());
    EXPECT_THAT(builtInGrayList(), testing::Contains("python3.11-minimal"));
    EXPECT_FALSE(whitelist.baselinedBinaries());
    EXPECT_FALSE(whitelist.userApprovedBinaries());
    EXPECT_THAT(log, HasSubstr("ignoring " + lists.file(layout::approvedBinariesName) + " for the trust lists ("));
    EXPECT_THAT(log, HasSubstr("failed to read " + lists.file(layout::grayListName) + " (not a property list of strings)"));
    EXPECT_THAT(log, HasSubstr("using the graylist the daemon was built with"));
    EXPECT_TRUE(fs::exists(lists.file(layout::grayListName))) << "the installer's lists are only read";

    chmod(lists.file(layout::approvedBinariesName).c_str(), 0644);
    chown(lists.file(layout::approvedBinariesName).c_str(), 1000, 0);
    whitelist.loadItems();
    EXPECT_FALSE(whitelist.userApprovedBinaries());
    chown(lists.file(layout::approvedBinariesName).c_str(), 0, 0);
    whitelist.loadItems();
    EXPECT_EQ(whitelist.userApprovedBinaries(), (StringDictionary{{"/opt/tool", "ID"}}));
}

TEST(WhitelistLoad, ADirectoryOthersCanWriteMakesEveryListUntrusted)
{
    Lists lists;
    lists.dir.write("lists/" + std::string(layout::whiteListName),
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>X</string></array></plist>");
    // Whoever can write to the directory can replace the file in it, whatever the file's own mode
    // is.
    chmod((lists.dir.path() + "/lists").c_str(), 0777);
    Whitelist whitelist(lists.dir.path() + "/lists");
    whitelist.loadItems();
    EXPECT_FALSE(whitelist.whitelistedDevIDs());
    chmod((lists.dir.path() + "/lists").c_str(), 0755);
    whitelist.loadItems();
    EXPECT_EQ(whitelist.whitelistedDevIDs(), (std::vector<std::string>{"X"}));
}

TEST(WhitelistBaseline, WrittenAtFirstStartOnly)
{
    Lists lists;
    // A script without a signature, so its hash has to serve as its identifier.
    const std::string unsignedTool = lists.dir.write("tool", "#!/bin/sh\necho hi\n");
    int enumerations = 0;
    auto installed = [&] {
        ++enumerations;
        // One path appears twice, to show that the baseline holds one entry per path: three paths
        // give two entries.
        return std::vector<std::string>{unsignedTool, "/bin/ls", unsignedTool};
    };
    Whitelist whitelist(lists.dir.path());
    whitelist.baseline(installed);
    const auto written = readStringDictionaryFile(lists.file(layout::installedAppsName));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 2u);
    // The system program is recorded under its signing identifier, the unsigned one under the hash
    // of its contents.
    EXPECT_EQ(written->at("/bin/ls"), "coreutils");
    EXPECT_EQ(written->at(unsignedTool), hashFile(unsignedTool));

    Whitelist secondStart(lists.dir.path());
    // The file exists by now, so the baseline is kept and the enumeration is not even called: the
    // counter stays at 1.
    secondStart.baseline(installed);
    EXPECT_EQ(enumerations, 1);
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::installedAppsName)), written);
}

// An interpreter that a desktop entry starts is installed software, but what it runs is not:
// a graylisted identifier never enters the baseline.
TEST(WhitelistBaseline, GraylistedProgramsAreLeftOut)
{
    Lists lists;
    lists.dir.write(std::string(layout::grayListName),
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>coreutils</string></array></plist>");
    Whitelist whitelist(lists.dir.path());
    // Both programs are installed, but /bin/ls has the graylisted identifier coreutils, so only
    // /bin/zip is recorded.
    whitelist.baseline([] { return std::vector<std::string>{"/bin/ls", "/bin/zip"}; });
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::installedAppsName)), (StringDictionary{{"/bin/zip", "zip"}}));
}

TEST(WhitelistBaseline, FailuresWriteNothingSoTheNextStartRetries)
{
    Lists lists;
    testing::internal::CaptureStderr();
    // An empty enumeration counts as a failure. Saved as a baseline, it would be found at the next
    // start and never be taken again.
    Whitelist(lists.dir.path()).baseline([] { return std::vector<std::string>{}; });
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("failed to enumerate installed apps"));
    // With no file present the next start looks like a first one and tries again.
    EXPECT_FALSE(readWholeFile(lists.file(layout::installedAppsName)));

    const std::string missingDirectory = lists.dir.path() + "/missing";
    testing::internal::CaptureStderr();
    Whitelist(missingDirectory).baseline([] { return std::vector<std::string>{"/bin/ls"}; });
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("failed to save installed apps to " + missingDirectory + "/installedApps.plist"));
}

// Records of changed executables classified on many threads while approvals are added.
TEST(WhitelistConcurrency, ClassifyAndUpdateApprovedTogether)
{
    Lists lists;
    StringDictionary baseline;
    StringDictionary approvals;
    // Every entry is stale from the start, since the threads present each path with the identifier
    // NEW.
    for (int i = 0; i < 64; ++i) {
        baseline["/opt/b" + std::to_string(i)] = "OLD";
        approvals["/opt/a" + std::to_string(i)] = "OLD";
    }
    writeDictionary(lists.file(layout::installedAppsName), baseline);
    writeDictionary(lists.file(layout::approvedBinariesName), approvals);
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Thread t handles t, t + 4, t + 8 and so on; thread 1 takes 1, 5 up to 61. Together the
        // four cover 0 to 63 without overlap. The counter is captured by value because the loop
        // goes on changing it.
        threads.emplace_back([&, t] {
            for (int i = t; i < 64; i += 4) {
                whitelist.classify(*record("/opt/b" + std::to_string(i), "NEW"));
                whitelist.classify(*record("/opt/a" + std::to_string(i), "NEW"));
                // These paths are being approved at the same time. Before the approval there is no
                // entry, afterwards a matching one, so neither order may remove anything.
                whitelist.classify(*record("/opt/new" + std::to_string(i % 8), "APPROVED"));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 32; ++i) {
            // The 32 rounds approve eight paths four times each, so repeated approvals of the same
            // path are covered too.
            whitelist.updateApproved(*record("/opt/new" + std::to_string(i % 8), "APPROVED"));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // All 64 stale approvals have to be gone and the eight new ones present, in memory and on disk
    // alike; a lost update would show as a missing or a leftover entry.
    StringDictionary expected;
    for (int i = 0; i < 8; ++i) {
        expected["/opt/new" + std::to_string(i)] = "APPROVED";
    }
    EXPECT_EQ(whitelist.userApprovedBinaries(), expected);
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::approvedBinariesName)), expected);
    // An emptied list is still a file holding an empty dictionary, which differs from a missing
    // file: that would cause a new baseline.
    EXPECT_EQ(readStringDictionaryFile(lists.file(layout::installedAppsName)), StringDictionary{});
}

// The lists' folder on a filesystem with no room left: every failed save is logged with its
// cause, and what was decided stays in memory until a later change saves it all.
TEST(WhitelistSaves, AFullDiskIsLoggedAndTheApprovalIsSavedAtTheNextChange)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a tmpfs of its own";
    }
    // Has to come before the mount, so that the small filesystem stays invisible to the rest of
    // the system.
    ASSERT_TRUE(enterPrivateMountNamespace());
    Lists lists;
    const std::string folder = lists.dir.path() + "/full";
    // The size limit makes the disk fill up quickly: the filler tries to write 256 KiB into 64
    // KiB.
    ASSERT_TRUE(mountTmpfs(folder, "size=64k,mode=0755"));
    const std::string filler = folder + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        out << std::string(256 * 1024, 'x'); // more than fits: the disk is full
    }
    const std::string approvals = folder + "/" + std::string(layout::approvedBinariesName);
    const std::string baselineFile = folder + "/" + std::string(layout::installedAppsName);

    Whitelist whitelist(folder);
    testing::internal::CaptureStderr();
    whitelist.baseline([] { return std::vector<std::string>{"/bin/ls"}; });
    // Neither list could be saved, so loading finds no files and the approval below begins an
    // empty list.
    whitelist.loadItems();
    whitelist.updateApproved(*record("/opt/first", "FIRST"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("failed to save installed apps to " + baselineFile + " (No space left on device)"));
    EXPECT_THAT(log, HasSubstr("failed to save approved binaries to " + approvals + " (No space left on device)"));
    // A failed save must not leave an empty or partial file under the list's name.
    EXPECT_FALSE(existsAt(approvals));
    EXPECT_EQ(whitelist.userApprovedBinaries(), (StringDictionary{{"/opt/first", "FIRST"}})) << "kept in memory";

    // Removing the filler makes room again, but nothing is saved until the next change.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    testing::internal::CaptureStderr();
    whitelist.updateApproved(*record("/opt/second", "SECOND"));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("failed to save"), std::string::npos) << log;
    // Each save writes the whole list from memory, which is why the first approval reaches the
    // disk together with the second.
    EXPECT_EQ(readStringDictionaryFile(approvals), (StringDictionary{{"/opt/first", "FIRST"}, {"/opt/second", "SECOND"}}))
        << "the earlier approval is saved with the next";
    // Unmounted before the directory object cleans up, as a mounted folder could not be removed.
    // MNT_DETACH works even while something still uses the mount.
    EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
}

// A damaged list is moved aside, untouched, before anything new is written where it was; a
// list that is merely missing is absent without a word.
TEST(WhitelistLoad, ADamagedListIsMovedAsideBeforeANewOneIsWritten)
{
    Lists lists;
    const std::string approvals = lists.file(layout::approvedBinariesName);
    const std::string baselineFile = lists.file(layout::installedAppsName);
    writeDictionary(approvals, {{"/opt/a", "A"}, {"/opt/b", "B"}, {"/opt/c", "C"}});
    writeDictionary(baselineFile, {{"/opt/base", "BASE"}, {"/opt/other", "OTHER"}});
    for (const std::string& file : {approvals, baselineFile}) {
        const std::string whole = readWholeFile(file).value();
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(whole.size() / 2)), 0); // cut short, as by a full disk
    }
    const std::string cutApprovals = readWholeFile(approvals).value();
    const std::string cutBaseline = readWholeFile(baselineFile).value();

    // The file set aside under each damaged list's name, with its bytes as they were.
    const auto setAside = [&](const std::string& file) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(lists.dir.path())) {
            if (entry.path().filename().string().starts_with(std::filesystem::path(file).filename().string() + ".corrupt-")) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    };

    testing::internal::CaptureStderr();
    Whitelist whitelist(lists.dir.path());
    whitelist.baseline([] { return std::vector<std::string>{"/bin/ls"}; });
    whitelist.loadItems();
    whitelist.updateApproved(*record("/opt/new", "NEW"));
    const std::string log = testing::internal::GetCapturedStderr();

    const auto approvalsAside = setAside(approvals);
    const auto baselineAside = setAside(baselineFile);
    ASSERT_EQ(approvalsAside.size(), 1u);
    ASSERT_EQ(baselineAside.size(), 1u);
    EXPECT_THAT(approvalsAside[0], testing::MatchesRegex(".*/approvedBinaries\\.plist\\.corrupt-[0-9]{8}T[0-9]{6}Z"));
    EXPECT_EQ(readWholeFile(approvalsAside[0]), cutApprovals);
    EXPECT_EQ(readWholeFile(baselineAside[0]), cutBaseline);
    EXPECT_THAT(log, HasSubstr("moved damaged " + approvals + " aside to " + approvalsAside[0]));
    EXPECT_THAT(log, HasSubstr("moved damaged " + baselineFile + " aside to " + baselineAside[0]));
    EXPECT_EQ(readStringDictionaryFile(approvals), (StringDictionary{{"/opt/new", "NEW"}}));
    EXPECT_EQ(readStringDictionaryFile(baselineFile), (StringDictionary{{"/bin/ls", "coreutils"}}))
        << "the baseline is taken anew, as at a first start";

    // Damaged again at the next start: the first file set aside stays as it is.
    ASSERT_EQ(truncate(approvals.c_str(), 10), 0);
    Whitelist(lists.dir.path()).loadItems();
    ASSERT_EQ(setAside(approvals).size(), 2u);
    EXPECT_EQ(readWholeFile(approvalsAside[0]), cutApprovals);

    // Missing lists are simply absent, but for the graylist, which falls back to the built-in one.
    Lists empty;
    testing::internal::CaptureStderr();
    Whitelist fresh(empty.dir.path());
    fresh.loadItems();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex("[^\n]*using the graylist the daemon was built with[^\n]*\n"));
    EXPECT_FALSE(fresh.userApprovedBinaries());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(empty.dir.path()), {}), 0);
}

// A FIFO in place of the whitelist is logged and read as absent without waiting for a writer;
// a valid but oversized approvals file is set aside, not read for minutes.
TEST(WhitelistLoad, AFifoOrAnOversizedListIsLoggedNotRead)
{
    Lists lists;
    ASSERT_EQ(mkfifo(lists.file(layout::whiteListName).c_str(), 0644), 0);
    const std::string approvals = lists.file(layout::approvedBinariesName);
    writeDictionary(approvals, {{"/opt/a", "A"}});
    ASSERT_EQ(truncate(approvals.c_str(), static_cast<off_t>(Whitelist::storedListSizeLimit) + 1), 0);

    testing::internal::CaptureStderr();
    Whitelist whitelist(lists.dir.path());
    whitelist.loadItems();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(whitelist.whitelistedDevIDs());
    EXPECT_FALSE(whitelist.userApprovedBinaries());
    EXPECT_THAT(log, HasSubstr("failed to read " + lists.file(layout::whiteListName) + " ("));
    EXPECT_THAT(log, HasSubstr("moved oversized " + approvals + " aside to " + approvals + ".corrupt-"));
    EXPECT_FALSE(fs::exists(approvals));
}

// A writer killed at any moment leaves the old approvals or the new ones, never a broken file.
TEST(WhitelistApprovals, KillDuringRewriteNeverLeavesABrokenFile)
{
    Lists lists;
    const std::string file = lists.file(layout::approvedBinariesName);
    std::mt19937 random(12345);
    // All rounds share one directory, so each child starts from whatever the previous one left
    // when it was killed.
    for (int round = 0; round < 60; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child approves new paths without end and leaves the loop only through the kill, so
        // it never reaches the parent's code below.
        if (child == 0) {
            Whitelist whitelist(lists.dir.path());
            whitelist.loadItems();
            for (int i = 0;; ++i) {
                // The long path makes the file grow quickly, so more time is spent writing and a
                // kill is more likely to land in the middle of a save.
                whitelist.updateApproved(*record("/opt/approved/" + std::string(200, 'x') + std::to_string(i), "ID"));
            }
        }
        // The seed fixes the delays, from 0 to 20 milliseconds, but not the point at which the
        // child is interrupted.
        usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Any other ending would mean that the child failed by itself instead of being stopped
        // while writing.
        ASSERT_TRUE(WIFSIGNALED(status));
        // In an early round the child may be killed before its first save; a missing file is
        // allowed, a broken one is not.
        if (readWholeFile(file)) {
            const auto approvals = readStringDictionaryFile(file);
            ASSERT_TRUE(approvals) << "round " << round << ": the file does not parse";
        }
    }
    EXPECT_TRUE(readStringDictionaryFile(file)); // some rounds got as far as a first write
}

} // namespace

namespace {

// The lists the installer ships, checked against what the signing provider says of this system.
TEST(ShippedLists, GraylistNamesTheInterpretersAndTheWhitelistNoDistribution)
{
    const auto whiteList = readStringArrayFile(std::string(TIDEWALL_SOURCE_DIR) + "/Installer/Resources/whiteList.plist");
    const auto grayList = readStringArrayFile(std::string(TIDEWALL_SOURCE_DIR) + "/Installer/Resources/grayList.plist");
    ASSERT_TRUE(whiteList);
    ASSERT_TRUE(grayList);
    const BinaryPtr system = Binary::init("/bin/ls");
    ASSERT_TRUE(system->signingInfo.signingAuthorities);
    for (const auto& authority : *system->signingInfo.signingAuthorities) {
        // A distribution's authority on the whitelist would make every program it signs trusted,
        // interpreters included.
        EXPECT_THAT(*whiteList, testing::Not(testing::Contains(authority)));
    }
    for (const char* interpreter : {"/usr/bin/python3", "/usr/bin/perl"}) {
        // The usual names can be symbolic links to a versioned program, so they are resolved first
        // and the record describes the real file.
        const BinaryPtr binary = Binary::init(std::filesystem::canonical(interpreter));
        ASSERT_TRUE(binary->signingInfo.signingIdentifier) << interpreter;
        // An interpreter missing from the graylist could enter the baseline, and every script it
        // runs would then share its trust.
        EXPECT_THAT(*grayList, testing::Contains(*binary->signingInfo.signingIdentifier)) << interpreter;
    }
}

} // namespace
