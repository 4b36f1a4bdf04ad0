#include "Shared/LaunchItem.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace {

// The body is pasted in as it is, without XML escaping, so callers must pass well-formed elements.
std::string plistWith(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

TEST(LaunchItem, ReadsLabelAndProgramArguments)
{
    TempDirectory directory;
    const std::string path = directory.write(
        "item.plist", plistWith("<key>Label</key><string>com.brightmoor.tidewall</string>"
                                "<key>ProgramArguments</key><array><string>/Library/Brightmoor/Tidewall/Tidewall</string>"
                                "<string>-x</string></array><key>RunAtLoad</key><true/>"));
    // The item also holds a RunAtLoad key, which must not get in the way of reading the other two.
    const auto service = readLaunchItem(path);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->label, "com.brightmoor.tidewall");
    EXPECT_EQ(service->programArguments, (std::vector<std::string>{"/Library/Brightmoor/Tidewall/Tidewall", "-x"}));
}

TEST(LaunchItem, RefusesUnusableDescriptions)
{
    // Valid by itself, so that in the rows using it the label, or its absence, is the only ground
    // for refusal.
    const std::string goodArguments = "<key>ProgramArguments</key><array><string>/bin/daemon</string></array>";
    // The label names the unit file, so a label with "../" would lead out of the unit directory. A
    // line break inside an argument would end the ExecStart line and turn the rest, here
    // "ExecStartPre=/bin/evil", into a directive of its own.
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"not a plist", "garbage"},
        {"empty file", ""},
        {"array root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
        {"no label", plistWith(goodArguments)},
        {"label escaping the unit directory", plistWith("<key>Label</key><string>../../etc/passwd</string>" + goodArguments)},
        {"label with a space", plistWith("<key>Label</key><string>a b</string>" + goodArguments)},
        {"no arguments", plistWith("<key>Label</key><string>x</string>")},
        {"relative program", plistWith("<key>Label</key><string>x</string><key>ProgramArguments</key><array><string>daemon</string></array>")},
        {"empty program", plistWith("<key>Label</key><string>x</string><key>ProgramArguments</key><array><string></string><string>/bin/d</string></array>")},
        {"non-string argument", plistWith("<key>Label</key><string>x</string><key>ProgramArguments</key><array><string>/bin/d</string><integer>1</integer></array>")},
        {"newline in argument", plistWith("<key>Label</key><string>x</string><key>ProgramArguments</key><array><string>/bin/d\nExecStartPre=/bin/evil</string></array>")},
    };
    TempDirectory directory;
    for (const auto& c : cases) {
        // Each case overwrites the same item.plist, and write returns its path.
        EXPECT_FALSE(readLaunchItem(directory.write("item.plist", c.contents))) << c.name;
    }
    EXPECT_FALSE(readLaunchItem(directory.path() + "/missing.plist"));
}

TEST(LaunchItem, UnitRunsTheProgramLiterallyAsRootAndRestartsIt)
{
    const LaunchItemService service{"com.brightmoor.tidewall", {"/opt/my dir/Tidewall", "100%", "$HOME", "a\"b\\c"}};
    const std::string unit = systemdUnitText(service);
    EXPECT_NE(unit.find("\nExecStart=\"/opt/my dir/Tidewall\" \"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
    // Started only once it watches, and never the out-of-memory killer's pick.
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("\nOOMScoreAdjust=-1000\n"), std::string::npos);
    EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
}

TEST(LaunchItem, UnitPathIsUnderTheRootPrefix)
{
    EXPECT_EQ(systemdUnitPath("/tmp/stage", "com.brightmoor.tidewall"),
              "/tmp/stage/etc/systemd/system/com.brightmoor.tidewall.service");
    // With no prefix the result is still an absolute path with a single leading slash.
    EXPECT_EQ(systemdUnitPath("", "com.brightmoor.tidewall"), "/etc/systemd/system/com.brightmoor.tidewall.service");
}

} // namespace
