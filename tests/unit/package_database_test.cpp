#include "Platform/PackageDatabase.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <openssl/evp.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::DpkgDatabase;
using platform::PackageCheck;

// Computes the digests while the test runs, so the staged records follow from the file contents
// and need no constants.
std::string md5Hex(const std::string& contents)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(contents.data(), contents.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        // High half first, so a byte 0xa3 is written as "a3", the order used in md5sums files.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// A small dpkg database in a temporary folder, describing files next to it.
class StagedDatabase : public testing::Test {
protected:
    void SetUp() override
    {
        files = dir.path() + "/files";
        const std::string f = files;
        dir.write("files/tool", "tool v1");
        // Its record in alpha.md5sums holds the digest of "original", so this file counts as
        // modified.
        dir.write("files/changed", "changed since");
        dir.write("files/nodigest", "no digest recorded");
        dir.write("files/conf", "setting=1");
        dir.write("files/libthing", "library");
        dir.write("files/leftover", "left by a removed package");
        dir.write("files/diverted", "the diverting package's version");
        dir.write("files/diverted.orig", "the original package's version");
        dir.write("files/unlisted", "nobody's");
        std::filesystem::create_symlink(f + "/tool", f + "/link");

        // The states matter. gamma is only unpacked, yet its files count as the package's. delta
        // is removed with just its configuration left, so its files do not. beta keeps the digest
        // of its configuration file here under Conffiles and gets no md5sums file.
        dir.write("db/status", "Package: alpha\n"
                               "Status: install ok installed\n"
                               "Architecture: amd64\n"
                               "Description: first\n"
                               " with a continuation line\n"
                               "\n"
                               "Package: beta\n"
                               "Status: install ok installed\n"
                               "Architecture: all\n"
                               "Conffiles:\n " +
                                   f + "/conf " + md5Hex("setting=1") + "\n " + f + "/oldconf " + md5Hex("x") +
                                   " obsolete\n"
                                   "Version: 2\n"
                                   "\n"
                                   "Package: gamma\n"
                                   "Status: install ok unpacked\n"
                                   "Architecture: amd64\n"
                                   "Multi-Arch: same\n"
                                   "\n"
                                   "Package: delta\n"
                                   "Status: deinstall ok config-files\n"
                                   "Architecture: amd64\n"
                                   "\n"
                                   "Package: original\n"
                                   "Status: install ok installed\n"
                                   "Architecture: amd64\n"
                                   "\n"
                                   "Package: diverter\n"
                                   "Status: install ok installed\n"
                                   "Architecture: amd64\n");
        // Includes "/." and the files folder itself, as real lists name folders too; these must
        // not be indexed. The last two paths exist only in this list, not on disk, which is enough
        // for lookups by path.
        dir.write("db/info/alpha.list", "/.\n" + f + "\n" + f + "/tool\n" + f + "/changed\n" + f + "/nodigest\n" +
                                            "/bin/staged-tool\n/usr/sbin/staged-daemon\n");
        // Paths in md5sums files have no leading slash, hence the substr(1). There is no entry for
        // nodigest, which makes it listed but without a digest.
        dir.write("db/info/alpha.md5sums", md5Hex("tool v1") + "  " + f.substr(1) + "/tool\n" + md5Hex("original") +
                                               "  " + f.substr(1) + "/changed\n");
        dir.write("db/info/beta.list", f + "\n" + f + "/conf\n");
        // For a package marked "Multi-Arch: same" the info files carry the architecture in their
        // names.
        dir.write("db/info/gamma:amd64.list", f + "/libthing\n");
        dir.write("db/info/gamma:amd64.md5sums", md5Hex("library") + "  " + f.substr(1) + "/libthing\n");
        // List and digest both fit the file, so only the state of the package can lead to
        // notListed.
        dir.write("db/info/delta.list", f + "/leftover\n");
        dir.write("db/info/delta.md5sums", md5Hex("left by a removed package") + "  " + f.substr(1) + "/leftover\n");
        dir.write("db/info/original.list", f + "/diverted\n");
        dir.write("db/info/original.md5sums",
                  md5Hex("the original package's version") + "  " + f.substr(1) + "/diverted\n");
        dir.write("db/info/diverter.list", f + "/diverted\n");
        dir.write("db/info/diverter.md5sums",
                  md5Hex("the diverting package's version") + "  " + f.substr(1) + "/diverted\n");
        // One diversion takes three lines: the path, where the file of other packages goes
        // instead, and the package that keeps the path. So the file that "original" lists as
        // diverted is found at diverted.orig, and diverted itself belongs to diverter.
        dir.write("db/diversions", f + "/diverted\n" + f + "/diverted.orig\ndiverter\n");
        dir.write("os-release", "ID=staged\nNAME=\"Staged \\\"Test\\\" Linux\"\n");
    }

    // Gives each test its own database object over the staged folder; both paths are explicit, so
    // the host's files play no part.
    DpkgDatabase database() const { return DpkgDatabase(dir.path() + "/db", dir.path() + "/os-release"); }

    TempDirectory dir;
    std::string files;
};

TEST_F(StagedDatabase, ChecksEachFileAgainstItsRecord)
{
    struct Case {
        const char* name;
        PackageCheck check;
        const char* package;
    };
    // The digest is compared with the contents on disk. For tool, both sides are the digest of
    // "tool v1". For conf, both are that of "setting=1", taken from the status file.
    const Case cases[] = {
        {"tool", PackageCheck::verified, "alpha"},
        {"link", PackageCheck::verified, "alpha"}, // followed to the listed file
        {"changed", PackageCheck::modified, "alpha"},
        {"nodigest", PackageCheck::noDigest, "alpha"},
        {"conf", PackageCheck::verified, "beta"},      // digest from the status file
        {"libthing", PackageCheck::verified, "gamma"}, // info files named with the architecture
        {"leftover", PackageCheck::notListed, ""},     // its package is removed
        {"diverted", PackageCheck::verified, "diverter"},
        {"diverted.orig", PackageCheck::verified, "original"},
        {"unlisted", PackageCheck::notListed, ""},
        {"missing", PackageCheck::unreadable, ""},
        {"", PackageCheck::unreadable, ""}, // the listed folder itself is no file
    };
    const DpkgDatabase db = database();
    for (const Case& c : cases) {
        const auto result = db.verify(files + "/" + c.name);
        EXPECT_EQ(result.check, c.check) << c.name;
        EXPECT_EQ(result.package, c.package) << c.name;
    }
}

// The file that runs is the package's only while the listed path, a final link not followed,
// is that very file: a program replaced on disk after it started, or a link put where it was,
// leaves the running file listed by nobody, whatever now sits at its path.
TEST_F(StagedDatabase, OnlyTheFileAtTheListedPathIsThePackages)
{
    const DpkgDatabase db = database();
    const std::string tool = files + "/tool";
    // The first round replaces the program by a rename, the second puts a link in its place.
    for (const bool byLink : {false, true}) {
        // Taken before the swap, so it stands for the old file while the path goes on to name
        // something else.
        const auto running = platform::ExecutableFile::atPath(tool);
        ASSERT_TRUE(running);
        ASSERT_EQ(db.verify(*running).check, PackageCheck::verified);
        // Same bytes, same digest: only the file's identity tells them apart.
        const std::string replacement = dir.write("files/replacement", "tool v1");
        if (byLink) {
            // A symlink cannot be created over an existing name, so the old one has to go first.
            // The rename in the other branch replaces it by itself.
            ASSERT_EQ(unlink(tool.c_str()), 0);
            std::filesystem::create_symlink(replacement, tool);
        } else {
            std::filesystem::rename(replacement, tool);
        }
        EXPECT_EQ(running->path(), tool) << "a deleted file keeps its name";
        EXPECT_EQ(db.verify(*running).check, PackageCheck::notListed) << (byLink ? "link" : "replaced");
        // The path itself is checked as exec would reach it: the new file, or what the link names.
        EXPECT_EQ(db.verify(tool).check, byLink ? PackageCheck::notListed : PackageCheck::verified);
        // Restores the staged file for the next round. Removing the name first also clears a link,
        // through which the write would otherwise reach the replacement.
        std::filesystem::remove(tool);
        dir.write("files/tool", "tool v1");
    }
}

// An upgrade replaces a program and its recorded digest together; a followed database picks up
// the new record without a restart, and lookups meanwhile keep answering from the old index.
TEST_F(StagedDatabase, FollowedDatabaseTakesInAnUpgrade)
{
    DpkgDatabase db = database();
    // Has to succeed before the database changes below, since following is what brings in the new
    // record.
    ASSERT_TRUE(db.follow());
    const std::string tool = files + "/tool";
    ASSERT_EQ(db.verify(tool).check, PackageCheck::verified);
    // Kept to show later that the index was really built anew.
    const std::size_t generation = db.indexGeneration();

    // As dpkg does it: new files written beside the old ones and renamed into place.
    dir.write("files/tool.dpkg-new", "tool v2");
    std::filesystem::rename(tool + ".dpkg-new", tool);
    EXPECT_EQ(db.verify(tool).check, PackageCheck::modified) << "the old record, until the database changes";
    dir.write("db/info/alpha.md5sums.new", md5Hex("tool v2") + "  " + files.substr(1) + "/tool\n");
    // The new md5sums file holds a line for tool only, so the same step also removes the record of
    // "changed".
    std::filesystem::rename(dir.path() + "/db/info/alpha.md5sums.new", dir.path() + "/db/info/alpha.md5sums");

    // The change is taken in at some moment after the rename, so the result is polled instead of
    // checked once.
    EXPECT_TRUE(eventually([&] { return db.verify(tool).check == PackageCheck::verified; }));
    EXPECT_GT(db.indexGeneration(), generation);
    EXPECT_EQ(db.verify(files + "/changed").check, PackageCheck::noDigest) << "gone from the new md5sums, still listed";
}

TEST_F(StagedDatabase, FindsBothMergedUsrSpellingsAndDropsFolders)
{
    const DpkgDatabase db = database();
    // The list holds /bin/staged-tool and /usr/sbin/staged-daemon. Each must be found with and
    // without the /usr in front, whichever spelling the package used.
    for (const char* path : {"/bin/staged-tool", "/usr/bin/staged-tool", "/sbin/staged-daemon", "/usr/sbin/staged-daemon"}) {
        const auto listed = db.find(path);
        ASSERT_TRUE(listed) << path;
        EXPECT_EQ(listed->package, "alpha") << path;
        // alpha.md5sums has no line for these two, so they are listed without a digest.
        EXPECT_FALSE(listed->md5) << path;
    }
    // Only /bin and /usr/bin are two names for one place; /usr/local/bin is a different folder.
    // The next path is merely the beginning of a listed name and must not match either.
    EXPECT_FALSE(db.find("/usr/local/bin/staged-tool"));
    EXPECT_FALSE(db.find("/usr/bin/staged"));
    EXPECT_FALSE(db.find(files)) << "a listed folder is not indexed";
    EXPECT_FALSE(db.find("relative/path"));
    EXPECT_EQ(db.distributionName(), "Staged \"Test\" Linux");
}

TEST_F(StagedDatabase, ConcurrentFirstUseBuildsOneIndex)
{
    const DpkgDatabase db = database();
    std::vector<std::thread> threads;
    // Filled with a value other than the expected one, so a thread that stored nothing would be
    // noticed.
    std::vector<PackageCheck> results(8, PackageCheck::unreadable);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // an element of its own, so the vector needs no lock.
        threads.emplace_back([&, i] { results[i] = db.verify(files + "/tool").check; });
    }
    for (std::thread& thread : threads) {
        // The results may be read only after every thread has ended.
        thread.join();
    }
    for (PackageCheck result : results) {
        EXPECT_EQ(result, PackageCheck::verified);
    }
    // Five files from alpha, one from beta, one from gamma, and one each from original and
    // diverter make nine. Folders and the removed delta add nothing, and the second spelling of a
    // path is not counted again.
    EXPECT_EQ(db.listedFileCount(), 9u);
}

// A damaged line that holds a NUL byte names no file, least of all the one its text before the
// NUL names.
TEST(PackageDatabase, LinesHoldingANulAreDamageAndDropped)
{
    using namespace std::string_literals;
    const std::map<std::string, std::string> files = {
        {"status", "Package: tool\nStatus: install ok installed\nArchitecture: amd64\n"},
        {"info/tool.list", "/usr/bin/real\n/usr/bin/cut\0short\n/usr/bin/moved\n"s},
        {"diversions", "/usr/bin/moved\n/usr/bin/elsewhere\0x\nother\n"s},
    };
    const DpkgDatabase db(
        [&](const std::string& name) -> std::optional<std::string> {
            const auto file = files.find(name);
            return file == files.end() ? std::nullopt : std::optional(file->second);
        },
        "In memory");
    EXPECT_TRUE(db.find("/usr/bin/real"));
    EXPECT_FALSE(db.find("/usr/bin/cut"));
    EXPECT_TRUE(db.find("/usr/bin/moved")) << "a diversion that names no path diverts nothing";
    EXPECT_FALSE(db.find("/usr/bin/elsewhere"));
    EXPECT_EQ(db.listedFileCount(), 2u);
    EXPECT_EQ(db.distributionName(), "In memory");
}

TEST(PackageDatabase, WithoutADatabaseNothingIsListed)
{
    TempDirectory dir;
    const std::string file = dir.write("tool", "contents");
    const DpkgDatabase db(dir.path() + "/no-dpkg", dir.path() + "/no-os-release");
    // The file exists and can be read, so the answer is notListed, not unreadable.
    EXPECT_EQ(db.verify(file).check, PackageCheck::notListed);
    EXPECT_EQ(db.verify("/usr/bin/zip").check, PackageCheck::notListed);
    EXPECT_EQ(db.listedFileCount(), 0u);
    // The name used when os-release gives none.
    EXPECT_EQ(db.distributionName(), "Linux");
}

// A FIFO left where the status file or os-release should be is no file to read: it must
// count as missing rather than hold the caller until a writer comes.
TEST(PackageDatabase, AFifoInPlaceOfItsFilesCountsAsMissing)
{
    TempDirectory dir;
    std::filesystem::create_directories(dir.path() + "/db");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo((dir.path() + "/db/status").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir.path() + "/os-release").c_str(), 0600), 0);
    const DpkgDatabase db(dir.path() + "/db", dir.path() + "/os-release");
    EXPECT_EQ(db.listedFileCount(), 0u);
    EXPECT_EQ(db.distributionName(), "Linux");
}

// Depends on the host: it needs a dpkg system with zip and bash installed and their files
// unchanged.
TEST(PackageDatabase, SystemDatabaseFindsBothSpellingsOfRealFiles)
{
    const DpkgDatabase db("/var/lib/dpkg", "/etc/os-release");
    // zip lists /usr/bin/zip and bash lists /bin/bash; each is found under both names.
    for (const auto& [path, package] : {std::pair{"/usr/bin/zip", "zip"}, std::pair{"/bin/zip", "zip"},
                                        std::pair{"/bin/bash", "bash"}, std::pair{"/usr/bin/bash", "bash"}}) {
        const auto listed = db.find(path);
        ASSERT_TRUE(listed) << path;
        EXPECT_EQ(listed->package, package) << path;
        EXPECT_TRUE(listed->md5) << path;
        EXPECT_EQ(db.verify(path).check, PackageCheck::verified) << path;
    }
}

TEST(OsReleaseName, ReadsTheNameEntry)
{
    struct Case {
        const char* contents; // nullptr: no file
        const char* name;
    };
    // In the first row PRETTY_NAME stands before NAME and ends in the same letters, so the key has
    // to match from the start of the line. In the row with backslashes the file holds Back\\slash
    // \$HOME, and undoing the escapes gives Back\slash $HOME.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n", "Debian GNU/Linux"},
        {"NAME=Fedora\n", "Fedora"},
        {"NAME='Single Quoted'\n", "Single Quoted"},
        {"NAME=\"Back\\\\slash \\$HOME\"\n", "Back\\slash $HOME"},
        {"ID=debian\n", "Linux"},
        {nullptr, "Linux"},
    };
    for (const Case& c : cases) {
        TempDirectory dir;
        // The folder is new for each case, so the path for the missing file is certain not to
        // exist.
        const std::string path = c.contents ? dir.write("os-release", c.contents) : dir.path() + "/none";
        EXPECT_EQ(platform::osReleaseName(path), c.name) << (c.contents ? c.contents : "(no file)");
    }
}

} // namespace
