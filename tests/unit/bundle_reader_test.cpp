/*
 * Runs BundleReader on bundles laid out in a temporary directory. One test writes the same
 * Info.plist as XML and as binary and expects equal answers. The other shows that opening depends
 * only on the path being a directory, while a missing or unusable dictionary just leaves the
 * values absent.
 */
#include "Platform/BundleReader.h"

#include "tests/support/BundleFixture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace {

using platform::BundleReader;

TEST(BundleReader, ReadsTheInformationDictionaryInEitherFormat)
{
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        TempDirectory dir;
        const std::string path = dir.path() + "/Sample.app";
        writeInfoPlist(path, {{"CFBundleExecutable", "Sample"},
                              {"CFBundleIdentifier", "com.example.Sample"},
                              {"CFBundleShortVersionString", "1.4"},
                              {"CFBundleVersion", "140"}},
                       format);
        // The test puts no executable or receipt in place, so both paths are composed from names:
        // Sample becomes Contents/MacOS/Sample below the bundle.
        const auto bundle = BundleReader::open(path);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->executablePath(), path + "/Contents/MacOS/Sample");
        EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Sample");
        EXPECT_EQ(bundle->shortVersionString(), "1.4");
        EXPECT_EQ(bundle->bundleVersion(), "140");
        EXPECT_EQ(bundle->appStoreReceiptPath(), path + "/Contents/_MASReceipt/receipt");
    }
}

TEST(BundleReader, AnyDirectoryOpensAndOnlyDirectoriesDo)
{
    TempDirectory dir;
    // The first dictionary breaks off inside a key. The second is well formed but has an array at
    // its root, so there are no keys to look up.
    dir.write("Broken.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExec");
    dir.write("Array.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><array><string>x</string></array></plist>");
    const std::string file = dir.write("file", "not a folder");
    for (const std::string& path : {dir.path(), dir.path() + "/Broken.app", dir.path() + "/Array.app"}) {
        const auto bundle = BundleReader::open(path);
        ASSERT_TRUE(bundle) << path;
        EXPECT_FALSE(bundle->executablePath()) << path;
        EXPECT_FALSE(bundle->bundleIdentifier()) << path;
    }
    EXPECT_FALSE(BundleReader::open(file));
    EXPECT_FALSE(BundleReader::open(dir.path() + "/missing"));
    // An empty path must not be taken for the current directory.
    EXPECT_FALSE(BundleReader::open(""));
}

} // namespace
