#include "Daemon/SuspendedProcesses.h"
#include "Shared/FileContents.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <sys/stat.h>

using platform::ProcessIdentity;

namespace {

// Log lines are read from stderr; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

TEST(SuspendedProcesses, KeepsWhatWasSavedInAFileOfRootsAlone)
{
    TempDirectory root;
    const SuspendedProcesses kept(root.path() + "/run/com.brightmoor.tidewall/suspendedProcesses.json");
    EXPECT_TRUE(kept.load().empty()) << "no file yet";

    const std::vector<SuspendedOffender> offenders = {
        {{4242, 170305ull}, {}, {"/home/a/1.doc", "/home/a/\xff.doc"}},
        {{812, 99ull}, {{640, 98ull}, {77, 12ull}}, {}},
    };
    ASSERT_TRUE(kept.save(offenders));
    const auto loaded = kept.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].process, (ProcessIdentity{4242, 170305ull}));
    EXPECT_EQ(loaded[0].files[0], "/home/a/1.doc");
    EXPECT_EQ(loaded[1], offenders[1]);

    struct stat file{}, folder{};
    ASSERT_EQ(stat(kept.paths[0].c_str(), &file), 0);
    ASSERT_EQ(stat((root.path() + "/run/com.brightmoor.tidewall").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0755u);

    ASSERT_TRUE(kept.save({}));
    EXPECT_TRUE(kept.load().empty());
}

// A damaged file and one larger than any list the daemon writes are set aside as they are
// (logged), list nothing, and are not overwritten by the next save.
TEST(SuspendedProcesses, ADamagedOrOversizedFileIsSetAsideNotOverwritten)
{
    ASSERT_TRUE(logsOnStderr);
    TempDirectory root;
    const std::string damaged = "{\"suspended\": [{\"process\": {\"pid\": \"x\"}}";
    const SuspendedProcesses kept(root.write("suspended.json", damaged));
    const std::string oversized = root.write("oversized.json", "{}");
    ASSERT_EQ(truncate(oversized.c_str(), static_cast<off_t>(SuspendedProcesses::sizeLimit) + 1), 0);
    const SuspendedProcesses large(oversized);
    for (const SuspendedProcesses* list : {&kept, &large}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(list->load().empty());
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("moved aside to " + list->paths[0] + ".corrupt-"));
        ASSERT_TRUE(list->save({{{4242, 1ull}, {}, {}}}));
    }
    std::vector<std::string> setAside;
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        if (entry.path().string().find(".corrupt-") != std::string::npos) {
            setAside.push_back(entry.path().filename().string().substr(0, entry.path().filename().string().find('.')));
        }
        if (entry.path().string().find("suspended.json.corrupt-") != std::string::npos) {
            EXPECT_EQ(readWholeFile(entry.path().string()), damaged);
        }
    }
    EXPECT_THAT(setAside, testing::UnorderedElementsAre("suspended", "oversized"));
    EXPECT_EQ(kept.load().size(), 1u);
}

// One copy that cannot be written (a full disk) leaves the list in the other; what either
// lists is found, each offender once.
TEST(SuspendedProcesses, EitherCopyKeepsTheList)
{
    TempDirectory root;
    root.write("run", "a file where the run folder should be");
    const SuspendedProcesses kept({root.path() + "/daemon/suspendedProcesses.json",
                                   root.path() + "/run/com.brightmoor.tidewall/suspendedProcesses.json"});
    std::filesystem::create_directories(root.path() + "/daemon");
    const SuspendedOffender a{{4242, 1ull}, {}, {"/home/a/1.doc"}}, b{{812, 2ull}, {}, {}};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kept.save({a}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("failed to write the list of suspended processes " +
                                                                          kept.paths[1]));
    EXPECT_THAT(kept.load(), testing::ElementsAre(a));

    const SuspendedProcesses other(root.path() + "/other.json");
    ASSERT_TRUE(other.save({a, b}));
    const SuspendedProcesses both({kept.paths[0], other.paths[0]});
    EXPECT_THAT(both.load(), testing::ElementsAre(a, b));
}

// The parser's own conversion would wrap a number out of range into some other process's pid.
TEST(SuspendedProcesses, ANumberThatNamesNoProcessIsDamage)
{
    const auto listing = [](const std::string& pid, const std::string& startTime) {
        return R"({"suspended": [{"process": {"pid": )" + pid + R"(, "startTime": )" + startTime +
               R"(}, "family": [], "files": ["/home/a/x"]}]})";
    };
    std::string error;
    const auto good = SuspendedProcesses::parse(listing("4242", "12345"), error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->at(0).process, (platform::ProcessIdentity{4242, 12345}));
    for (const auto& [pid, startTime] : std::vector<std::pair<std::string, std::string>>{
             {"0", "1"}, {"-1", "1"}, {"4294967297", "1"}, {"2147483648", "1"}, {"12.5", "1"}, {"1", "-5"},
             {"1", "1.5"}, {"1", "18446744073709551616"}, {"\"7\"", "1"}}) {
        error.clear();
        EXPECT_FALSE(SuspendedProcesses::parse(listing(pid, startTime), error)) << pid << " " << startTime;
        EXPECT_FALSE(error.empty()) << pid << " " << startTime;
    }
    error.clear();
    EXPECT_FALSE(SuspendedProcesses::parse(R"({"suspended": 5})", error));
    EXPECT_THAT(error, testing::HasSubstr("\"suspended\" is not a list"));
}

} // namespace
