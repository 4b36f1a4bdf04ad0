// Recorded kernel file-event records: the record parser, and the path filters that the
// monitor loop and the replay tool run over what it yields.
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsRecords.h"
#include "Daemon/KfsEvent.h"
#include "tests/support/KfsRecordWriter.h"

#include <gtest/gtest.h>

namespace {

struct Passed {
    uint16_t type;
    int32_t pid;
    std::string path;
    bool operator==(const Passed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Passed& passed)
{
    return out << "{" << passed.type << ", " << passed.pid << ", " << passed.path << "}";
}

// What a stream leaves after the path filters, in order.
std::vector<Passed> passing(const std::vector<uint8_t>& bytes)
{
    FileEventFilter filter;
    std::vector<Passed> passed;
    KfsRecords::forEachRecord(bytes, [&](const kfs_event_a& record, const std::optional<std::string>& path) {
        if (filter.admit(record.pid, path)) {
            passed.push_back({record.type, record.pid, *path});
        }
    });
    return passed;
}

std::vector<std::optional<std::string>> paths(const std::vector<uint8_t>& bytes)
{
    std::vector<std::optional<std::string>> found;
    KfsRecords::forEachRecord(bytes, [&](const kfs_event_a&, const std::optional<std::string>& path) {
        found.push_back(path);
    });
    return found;
}

TEST(KfsRecords, ARenameYieldsItsDestinationAndTheLastStringWins)
{
    KfsRecordWriter stream;
    stream.rename(10, "/Users/a/A.txt", "/Users/a/B.txt");
    // A string right after the path is stepped over unread; later strings replace the path.
    stream.head(FSE_RENAME, 10)
        .stringArgument("/x/source")
        .stringArgument("/x/skipped")
        .argument(3, "dev!")
        .stringArgument("/x/first")
        .stringArgument("/x/last")
        .done();
    // Only renames take a later string.
    stream.head(FSE_CONTENT_MODIFIED, 10).stringArgument("/x/kept").argument(3, "dev!").stringArgument("/x/not").done();
    stream.head(FSE_CONTENT_MODIFIED, 10).stringArgument("/x/alone").done();

    EXPECT_EQ(paths(stream.bytes()),
        (std::vector<std::optional<std::string>>{"/Users/a/B.txt", "/x/last", "/x/kept", "/x/alone"}));
}

TEST(KfsRecords, EachRecordLeavesTheOffsetAtTheNextOne)
{
    KfsRecordWriter stream;
    stream.dropped().change(7, "/tmp/a").head(FSE_CONTENT_MODIFIED, 7).done().rename(7, "/tmp/a", "/tmp/b");
    const std::vector<uint8_t>& bytes = stream.bytes();

    size_t offset = 0;
    EXPECT_EQ(KfsRecords::advance2Next(bytes, offset), std::nullopt);
    EXPECT_EQ(offset, FSE_EVENTS_DROPPED_SIZE) << "a dropped-events record is 10 bytes";
    EXPECT_EQ(KfsRecords::advance2Next(bytes, offset), "/tmp/a");
    EXPECT_EQ(KfsRecords::advance2Next(bytes, offset), std::nullopt) << "a record without arguments";
    EXPECT_EQ(KfsRecords::advance2Next(bytes, offset), "/tmp/b");
    EXPECT_EQ(offset, bytes.size());
}

TEST(KfsRecords, PathsThatAreNotUtf8OrEmptyDropTheirRecordOnly)
{
    for (const std::string bad : {"/tmp/\xff.txt", "/tmp/\xc0\xaf", "/tmp/\xed\xa0\x80", "/tmp/\xe2\x82", ""}) {
        KfsRecordWriter stream;
        stream.change(5, bad).change(5, "/tmp/caf\xc3\xa9");
        EXPECT_EQ(paths(stream.bytes()), (std::vector<std::optional<std::string>>{std::nullopt, "/tmp/caf\xc3\xa9"}))
            << testing::PrintToString(bad);
    }
    // A destination that is not text makes the whole rename unusable.
    KfsRecordWriter rename;
    rename.rename(5, "/tmp/ok", "/tmp/\xff");
    EXPECT_EQ(paths(rename.bytes()), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(KfsRecords, ARecordCutShortEndsTheBufferWithoutReadingPastIt)
{
    KfsRecordWriter whole;
    whole.change(9, "/tmp/first").rename(9, "/tmp/x", "/tmp/second");
    const std::vector<uint8_t>& bytes = whole.bytes();
    size_t firstLength = 0;
    KfsRecords::advance2Next(bytes, firstLength);

    // Every cut inside the second record: the first record still comes through, the second never.
    for (size_t cut = firstLength + 1; cut < bytes.size(); ++cut) {
        // A buffer of exactly the cut length, so that a read past it is caught by the sanitizers.
        const std::vector<uint8_t> shortened(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const auto found = paths(shortened);
        ASSERT_EQ(found.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(found[0], "/tmp/first");
        EXPECT_EQ(found[1], std::nullopt) << "cut at " << cut;
    }
    // A dropped-events record cut short, and a length that claims more than there is.
    KfsRecordWriter dropped;
    dropped.dropped();
    const std::vector<uint8_t> shortDropped(dropped.bytes().begin(), dropped.bytes().end() - 1);
    size_t offset = 0;
    EXPECT_EQ(KfsRecords::advance2Next(shortDropped, offset), std::nullopt);
    EXPECT_EQ(offset, shortDropped.size());

    std::vector<uint8_t> overlong = KfsRecordWriter().change(9, "/tmp/a").bytes();
    overlong[10] = 0xff; // the path's length
    overlong[11] = 0xff;
    offset = 0;
    EXPECT_EQ(KfsRecords::advance2Next(overlong, offset), std::nullopt);
    EXPECT_EQ(offset, overlong.size());
}

TEST(KfsRecords, PathFiltersDropPidZeroRepeatsAndWindowFilesInOrder)
{
    KfsRecordWriter stream;
    stream.dropped()                               // first in the buffer: skipped, the next one is read
        .change(100, "/Users/a/doc.txt")           // passes
        .change(100, "/Users/a/doc.txt")           // the same file again: collapsed
        .rename(200, "/Users/a/tmp", "/Users/a/doc.txt") // a rename onto it: collapsed too
        .change(0, "/Users/a/other.txt")           // pid 0: skipped, and not the last path
        .change(100, "/Users/a/doc.txt")           // still the last path: collapsed
        .change(100, "/Users/a/window_3.data")     // ignored, but becomes the last path
        .change(100, "/Users/a/window_3.data")     // collapsed
        .change(100, "/Users/a/window_3.data.tmp") // passes
        .change(100, "/Users/a/mywindow_3.data")   // passes
        .change(100, "/Library/window_.data")      // ignored in any folder
        .change(100, "/Users/a/doc.txt");          // no longer the last path: passes

    EXPECT_EQ(passing(stream.bytes()), (std::vector<Passed>{
                                           {FSE_CONTENT_MODIFIED, 100, "/Users/a/doc.txt"},
                                           {FSE_CONTENT_MODIFIED, 100, "/Users/a/window_3.data.tmp"},
                                           {FSE_CONTENT_MODIFIED, 100, "/Users/a/mywindow_3.data"},
                                           {FSE_CONTENT_MODIFIED, 100, "/Users/a/doc.txt"},
                                       }));
}

TEST(KfsRecords, IgnoredNamesEndInDataAndStartWithWindowUnderscore)
{
    struct Case {
        const char* path;
        bool ignored;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/a/window_3.data", true},
             {"/window_.data", true},
             {"/a/window_3.data.tmp", false},
             {"/a/mywindow_3.data", false},
             {"/a/window_3.dat", false},
             {"/a/window.data", false},
             {"/a/window_3.data/inner", false},
             {"window_3.data", false},
         }) {
        EXPECT_EQ(FileEventFilter::shouldIgnore(c.path), c.ignored) << c.path;
    }
}

} // namespace
