// The daemon's counters and the status file tidewall-status reads: counts made from many
// threads at once, the queue's depth and the longest classification, and the file written and
// read back, or refused with a clear reason when it is missing or damaged.
#include "Daemon/DaemonCounters.h"
#include "Daemon/DaemonStatus.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The enumerator's number is the index into the snapshot, so the order of the enum and that of the
// values must agree.
std::uint64_t valueOf(const CounterValues& values, Counter counter)
{
    return values[static_cast<std::size_t>(counter)];
}

// Eight threads with 10000 rounds each give 80000. A thread takes its event off before it queues
// the next, so at most eight are queued at once, and the highest depth lies between 1 and 8
// depending on how the threads interleave.
TEST(DaemonCounters, CountsFromManyThreadsAreNeverLost)
{
    DaemonCounters counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                counters.count(Counter::eventsRead);
                counters.noteQueued();
                counters.noteDequeued();
            }
        });
    }
    // All threads must have finished before the snapshot, or the totals would still be moving.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const CounterValues values = counters.snapshot();
    EXPECT_EQ(valueOf(values, Counter::eventsRead), 80000u);
    EXPECT_EQ(valueOf(values, Counter::eventsQueued), 80000u);
    EXPECT_EQ(valueOf(values, Counter::queueDepth), 0u);
    EXPECT_GE(valueOf(values, Counter::queueDepthHighest), 1u);
    EXPECT_LE(valueOf(values, Counter::queueDepthHighest), 8u);
}

TEST(DaemonCounters, TheQueueKeepsItsDepthAndHighestAndClassificationsTheirTotalAndLongest)
{
    DaemonCounters counters;
    // The depth runs 1, 2, 3, 2, 1, 2, 1. The batch of three then lifts it to 4, the new highest,
    // and one more removal leaves 3. Queued events only add up: four here and three in the batch
    // make 7.
    for (const bool queued : {true, true, true, false, false, true, false}) {
        queued ? counters.noteQueued() : counters.noteDequeued();
    }
    counters.noteQueued(3); // a batch handed on at once
    counters.noteDequeued();
    counters.noteClassification(3ms);
    counters.noteClassification(40ms);
    counters.noteClassification(1500us);
    const CounterValues values = counters.snapshot();
    EXPECT_EQ(valueOf(values, Counter::queueDepth), 3u);
    EXPECT_EQ(valueOf(values, Counter::queueDepthHighest), 4u);
    EXPECT_EQ(valueOf(values, Counter::eventsQueued), 7u);
    EXPECT_EQ(valueOf(values, Counter::classifications), 3u);
    // Durations are kept in microseconds: 3000 + 40000 + 1500 = 44500.
    EXPECT_EQ(valueOf(values, Counter::classificationMicrosecondsTotal), 44500u);
    EXPECT_EQ(valueOf(values, Counter::classificationMicrosecondsLongest), 40000u);
}

// The labels in the line are not the enumerators' names: eventsLost, for one, is written as
// lost-event reports. Counters that were not touched appear with 0.
TEST(DaemonCounters, TheLogLineNamesEveryCounterWithItsValue)
{
    DaemonCounters counters;
    counters.count(Counter::eventsLost, 7);
    counters.count(Counter::filesFoundEncrypted, 2);
    const std::string line = counterLine(counters.snapshot());
    EXPECT_THAT(line, testing::StartsWith("counters: events read 0, "));
    EXPECT_THAT(line, HasSubstr(", lost-event reports 7, "));
    EXPECT_THAT(line, HasSubstr(", found encrypted 2, "));
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
}

DaemonStatus sampleStatus()
{
    DaemonStatus status;
    status.daemon = {4242, 170305ull};
    status.writtenAt = 1798160400;
    status.consoleUser = "alice";
    status.processesKnown = 312;
    status.binariesKnown = 87;
    status.pendingAlerts = 1;
    status.keptNow = 12;
    status.keptBytes = 196608;
    status.keptLimit = std::uint64_t{2} << 30;
    for (std::size_t i = 0; i < counterCount; ++i) {
        status.counters[i] = 1000 + i; // each one distinct, so none can stand in for another
    }
    return status;
}

TEST(StatusFile, WhatIsSavedIsReadBackFromAFileOfRootsAlone)
{
    TempDirectory root;
    const StatusFile file(root.path() + "/run/com.brightmoor.tidewall/status.json");
    for (const std::optional<std::string>& user : {std::optional<std::string>("alice"), std::optional<std::string>()}) {
        DaemonStatus status = sampleStatus();
        status.consoleUser = user;
        status.questionsReachUser = !user; // each of its values read back
        ASSERT_TRUE(file.save(status));
        const StatusReading reading = file.load();
        ASSERT_TRUE(reading.status) << reading.error;
        EXPECT_EQ(*reading.status, status);
    }
    struct stat saved{}, folder{};
    ASSERT_EQ(stat(file.path.c_str(), &saved), 0);
    ASSERT_EQ(stat((root.path() + "/run/com.brightmoor.tidewall").c_str(), &folder), 0);
    EXPECT_EQ(saved.st_mode & 0777, 0644u);
    EXPECT_EQ(folder.st_mode & 0777, 0755u);
}

// Protection is said to be inactive for each reason that leaves an offender running or unasked,
// and the first reason in this order is the one named.
TEST(ProtectionSummary, NamesWhyProtectionIsInactive)
{
    struct Case {
        const char* name;
        void (*change)(DaemonStatus&);
        const char* summary;
    };
    const Case cases[] = {
        {"protecting", [](DaemonStatus&) {}, "protecting; console user alice"},
        {"nobodyAtTheConsole", [](DaemonStatus& s) { s.consoleUser.reset(); },
         "protection inactive: nobody is logged in at the console"},
        {"nobodyCanBeAsked", [](DaemonStatus& s) { s.questionsReachUser = false; },
         "protection inactive: offenders are suspended but alice cannot be asked"},
        {"writesNotWatchedComesFirst", [](DaemonStatus& s) { s.watchingFiles = false; s.questionsReachUser = false; },
         "protection inactive: file writes cannot be watched"},
    };
    for (const Case& c : cases) {
        DaemonStatus status = sampleStatus();
        status.consoleUser = "alice";
        status.pausedUntil = 0;
        c.change(status);
        EXPECT_THAT(protectionSummary(status), testing::StartsWith(c.summary)) << c.name;
        EXPECT_EQ(isProtecting(status), std::string_view(c.name) == "protecting") << c.name;
    }
}

TEST(StatusFile, AMissingOrDamagedFileGivesAReasonAndNoStatus)
{
    TempDirectory root;
    const StatusFile good(root.path() + "/good.json");
    ASSERT_TRUE(good.save(sampleStatus()));
    std::ifstream in(good.path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fails the test if the text to change is not found. Without that check, a change in the saved
    // format would leave a case with an undamaged file.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        const std::size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? changed : changed.replace(at, from.size(), to);
    };

    struct Case {
        const char* what;
        std::optional<std::string> contents; // none: no file at all
        const char* reason;
    };
    // Most of these are still well-formed JSON, so parsing alone would not catch them: a renamed
    // key, a negative or fractional number and a pid of 0 each have to be refused by a check of
    // the content.
    const Case cases[] = {
        {"no file", std::nullopt, "the daemon is not running"},
        {"empty", "", "is damaged"},
        {"cut short", text.substr(0, text.size() / 2), "is damaged"},
        {"not a document", "[1, 2, 3]", "is damaged"},
        {"a counter missing", replaced("\"eventsRead\"", "\"eventsReadd\""), "is damaged"},
        {"a negative count", replaced(": 1000", ": -1000"), "is not a count"},
        {"a fractional count", replaced(": 312", ": 312.5"), "is not a count"},
        {"no process", replaced("\"pid\": 4242", "\"pid\": 0"), "is no process"},
        {"a user that is no name", replaced("\"alice\"", "42"), "is damaged"},
    };
    for (const Case& c : cases) {
        const std::string path = root.path() + "/" + c.what + ".json";
        // Empty contents still create a file, which must read as damaged; only a case without
        // contents leaves the path missing. The temporary stream closes at the end of its
        // statement, so the bytes are on file before load runs.
        if (c.contents) {
            std::ofstream(path, std::ios::binary) << *c.contents;
        }
        const StatusReading reading = StatusFile(path).load();
        EXPECT_FALSE(reading.status) << c.what;
        EXPECT_THAT(reading.error, HasSubstr(c.reason)) << c.what;
        EXPECT_THAT(reading.error, HasSubstr(path)) << c.what;
    }

    // Something else in its place is not read as a status, and says why.
    std::filesystem::create_directory(root.path() + "/folder.json");
    // The path exists but is a folder, so the reason must differ from that of a missing file. The
    // check ends at the opening bracket and leaves the detail after it free.
    const StatusReading folder = StatusFile(root.path() + "/folder.json").load();
    EXPECT_FALSE(folder.status);
    EXPECT_THAT(folder.error, HasSubstr("cannot read " + root.path() + "/folder.json ("));
}

} // namespace
