// The process record loop fed from recorded BSM: each case is a byte stream written token by
// token, read back through the reader and the loop against a host whose processes are given.
#include "Daemon/AuditRecordLoop.h"
#include "Daemon/BsmTokenReader.h"
#include "tests/support/BsmWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>

namespace {

using Form = BsmWriter::Form;

// The first three are types that shouldProcessRecord accepts. exitEvent is one it turns down, so a
// record of that type is given up as soon as its header has been read.
constexpr std::uint16_t fork = 2, execve = 23, spawn = 43190, exitEvent = 1;
// Pids above the kernel's largest pid can never name a live process.
constexpr std::int32_t parent = 5000001, child = 5000002, other = 5000003, grandparent = 5000004;

// The process table a case pretends the computer has. A default-constructed Host has no live
// process at all, which is how the cases express that a pid has already exited by the time its
// record is read.
struct Host {
    std::map<std::int32_t, std::string> paths;
    std::map<std::int32_t, std::int32_t> parents;
    std::vector<std::int32_t> asked; // every pid a lookup was made for

    // Both functions capture this, so the Host must stay where it is and outlive the loop that was
    // given them. They write to asked on every call, which is why replay takes the Host by
    // non-const reference.
    ProcessLookups lookups()
    {
        return {[this](std::int32_t pid) -> std::optional<std::string> {
                    asked.push_back(pid);
                    auto found = paths.find(pid);
                    // No value means the process is gone, and the loop then has to fall back on
                    // what the record itself carries: the path token or the first argument.
                    return found == paths.end() ? std::nullopt : std::optional(found->second);
                },
                [this](std::int32_t pid) {
                    asked.push_back(pid);
                    auto found = parents.find(pid);
                    // -1 is the unknown parent, and it turns up unchanged as the ppid of the
                    // expected records whose parent neither the host nor a preceding fork can
                    // supply.
                    return found == parents.end() ? -1 : found->second;
                }};
    }
};

// What one pass over a stream produced: the finished records in the order the loop delivered them,
// and the count of unreadable places that the reader returned.
struct Replayed {
    std::vector<AuditRecord> records;
    std::size_t unreadable = 0;
};

Replayed replay(const std::vector<std::uint8_t>& bytes, Host& host)
{
    Replayed out;
    AuditRecordLoop loop(host.lookups(), [&](AuditRecord&& record) { out.records.push_back(std::move(record)); });
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
    if (stream == nullptr) {
        ADD_FAILURE() << "fmemopen failed";
        return out;
    }
    BsmTokenReader reader(stream);
    out.unreadable = reader.replay(loop).unreadable;
    std::fclose(stream);
    return out;
}

// Builds an expected record in the order of AuditRecord's fields. Leaving out the arguments means
// the record must have none, not that they go unchecked.
AuditRecord record(std::uint16_t type, std::int32_t pid, std::int32_t ppid, std::optional<std::string> path,
                   std::vector<std::string> arguments = {})
{
    return AuditRecord{type, pid, ppid, std::move(path), std::move(arguments)};
}

} // namespace

// The test library finds this function through the namespace of AuditRecord, which is the global
// one. Inside the unnamed namespace it would not be found that way, so that namespace is closed
// before it and opened again after it.
void PrintTo(const AuditRecord& r, std::ostream* os)
{
    *os << "{type " << r.type << ", pid " << r.pid << ", ppid " << r.ppid << ", path "
        << (r.path ? '"' + *r.path + '"' : std::string("none")) << ", arguments [";
    for (const auto& argument : r.arguments) {
        *os << '"' << argument << "\" ";
    }
    *os << "]}";
}

namespace {

// One row of the table. The host is initialised as paths first and parents second, so {{},
// {{child, grandparent}}} is a process with a known parent but no readable path.
struct Case {
    const char* name;
    BsmWriter stream;
    Host host;
    std::vector<AuditRecord> expected;
};

std::vector<Case> cases()
{
    // E9 announces a three-byte sequence but is followed by a slash, and C0 AF is an overlong form
    // that UTF-8 forbids. The expected path has one replacement character for the first and two
    // for the second. The literal is split before "bin" because b is a hex digit and would
    // otherwise be taken into the AF escape.
    const std::string invalidPath = "/tmp/caf\xE9/\xC0\xAF" "bin";
    // The rows fix an order of preference. A live process's own path beats the path token, and the
    // path token beats the first argument unless it names a device such as /dev/fd/3. An exec
    // inherits the parent of the fork just before it only if the pids agree: child after
    // fork(child) gets parent, other gets -1. Rows with a damaged or abandoned record put a good
    // one behind it, so they also show that the loop starts afresh and carries nothing over.
    return {
        {"fork: child from the argument, parent from the subject, path of the child",
         BsmWriter().header(fork).argument(child).subject(parent).returnValue().trailer(),
         {{{child, "/usr/bin/bash"}}, {}},
         {record(fork, child, parent, "/usr/bin/bash")}},
        {"exec right after a fork whose child is gone takes the parent of the fork",
         BsmWriter()
             .header(fork).argument(child).subject(parent).trailer()
             .header(execve).subject(child).execArguments({"ls", "-l"}).path("/usr/bin/ls").attribute().trailer(),
         {},
         {record(fork, child, parent, std::nullopt), record(execve, child, parent, "/usr/bin/ls", {"ls", "-l"})}},
        {"an exec whose pid is not the last fork's keeps its parent unknown",
         BsmWriter()
             .header(fork).argument(child).subject(parent).trailer()
             .header(execve).subject(other).path("/usr/bin/ls").trailer(),
         {},
         {record(fork, child, parent, std::nullopt), record(execve, other, -1, "/usr/bin/ls")}},
        {"posix_spawn with an argument token: the spawner is the parent, the path token stands",
         BsmWriter().header(spawn).argument(child).subject(parent).execArguments({"zip", "-e", "a.zip"})
             .path("/usr/bin/zip").trailer(),
         {},
         {record(spawn, child, parent, "/usr/bin/zip", {"zip", "-e", "a.zip"})}},
        {"posix_spawn whose child still runs takes the child's own path",
         BsmWriter().header(spawn).argument(child).subject(parent).path("/usr/bin/zip").trailer(),
         {{{child, "/opt/zip/bin/zip"}}, {}},
         {record(spawn, child, parent, "/opt/zip/bin/zip")}},
        {"posix_spawn without an argument token is the subject with its looked-up parent",
         BsmWriter().header(spawn).subject(child).path("/usr/bin/tar").trailer(),
         {{}, {{child, grandparent}}},
         {record(spawn, child, grandparent, "/usr/bin/tar")}},
        {"execve of an exited process keeps its path token",
         BsmWriter().header(execve).subject(child).execArguments({"/tmp/run"}).path("/tmp/real").trailer(),
         {},
         {record(execve, child, -1, "/tmp/real", {"/tmp/run"})}},
        {"execve of an exited process without a path token takes its first argument",
         BsmWriter().header(execve).subject(child).execArguments({"/tmp/run", "x"}).trailer(),
         {},
         {record(execve, child, -1, "/tmp/run", {"/tmp/run", "x"})}},
        {"execve with a device path takes its first argument",
         BsmWriter().header(execve).subject(child).path("/dev/fd/3").execArguments({"/tmp/script"}).trailer(),
         {},
         {record(execve, child, -1, "/tmp/script", {"/tmp/script"})}},
        {"execve without path or arguments finishes without a path",
         BsmWriter().header(execve).subject(child).execArguments({}).trailer(),
         {},
         {record(execve, child, -1, std::nullopt)}},
        {"a live execve takes the process's own path and parent",
         BsmWriter().header(execve).subject(child).path("/dev/fd/3").trailer(),
         {{{child, "/usr/bin/python3"}}, {{child, parent}}},
         {record(execve, child, parent, "/usr/bin/python3")}},
        {"an exit record is abandoned after its header; the next record is read",
         BsmWriter()
             .header(exitEvent).subject(other).text("exit").trailer()
             .header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
        {"a token running past its record drops the record",
         BsmWriter()
             .header(execve).subject(other).raw({0x23, 0x00, 0x40, '/', 'x', 0}).trailer()
             .header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
        {"a record cut short after a token drops what was begun",
         BsmWriter()
             .header(execve).subject(other).path("/usr/bin/cut").end()
             .header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
        {"published tokens the loop does not use are stepped over",
         BsmWriter().header(execve, Form::extended64).text("note").attribute(true).returnValue(true)
             .execEnvironment({"HOME=/root", "PATH=/bin"}).subject(child, Form::extended32)
             .raw({0x60, 0x00, 0x02, 'z', 0}) // zone name
             .raw({0x21, 0x00, 0x02, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}) // two 32-bit data units
             .raw({0x34, 0x00, 0x01, 0, 0, 0, 20}) // groups
             .path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
        {"an unknown token in the middle drops its record only",
         BsmWriter()
             .header(execve).subject(other).raw({0xEE, 0x00, 0x00}).path("/usr/bin/x").trailer()
             .header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
        {"invalid UTF-8 in a path is carried with replacement characters",
         BsmWriter()
             .header(execve).subject(other).execArguments({"a\xFF"}).path(invalidPath).trailer()
             .header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, other, -1, "/tmp/caf\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD" "bin", {"a\xEF\xBF\xBD"}),
          record(execve, child, -1, "/usr/bin/ls")}},
        {"tokens before any header are ignored",
         BsmWriter().raw({0x23, 0x00, 0x03, '/', 'x', 0}).header(execve).subject(child).path("/usr/bin/ls").trailer(),
         {},
         {record(execve, child, -1, "/usr/bin/ls")}},
    };
}

// The table is walked by non-const reference because the lookups of each row's host note the pids
// they are asked for.
TEST(AuditRecordLoop, RecordCases)
{
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(c.stream.bytes(), c.host).records, c.expected);
    }
}

// Header and subject are written in the same form on each pass, and the record must come out
// identical whichever form was used. The host is empty, so the path has to be absent.
TEST(AuditRecordLoop, EveryFormOfHeaderSubjectAndArgumentIsRead)
{
    for (Form form : {Form::bits32, Form::bits64, Form::extended32, Form::extended64}) {
        // Only the two 64-bit forms go with a 64-bit argument. The upper half 0xABCD must then be
        // dropped to leave the child's pid, while the 32-bit argument has no room for it in the
        // first place.
        const bool wide = form == Form::bits64 || form == Form::extended64;
        SCOPED_TRACE(static_cast<int>(form));
        Host host;
        // A 64-bit argument carries the child in its low 32 bits.
        const auto bytes = BsmWriter().header(fork, form).argument(0xABCD'0000'0000ull | child, wide)
                               .subject(parent, form).trailer().bytes();
        EXPECT_EQ(replay(bytes, host).records,
                  std::vector{record(fork, child, parent, std::nullopt)});
    }
}

// The event type in the header settles the matter before any process is looked up. The subject and
// argument tokens both name a pid, so a loop that went on handling the record would have something
// to ask about and asked would not stay empty.
TEST(AuditRecordLoop, AbandonedRecordAsksTheHostNothing)
{
    Host host;
    replay(BsmWriter().header(exitEvent).subject(other).argument(other).trailer().bytes(), host);
    EXPECT_TRUE(host.asked.empty());
}

// Of arg0 to arg199 the record keeps arg0 to arg127. The path token is written after the
// arguments, so finding it proves that the surplus was stepped over and did not end the record.
TEST(AuditRecordLoop, KeepsTheFirst128ExecArgumentsAndReadsOn)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < 200; ++i) {
        arguments.push_back("arg" + std::to_string(i));
    }
    Host host;
    const auto out = replay(BsmWriter().header(execve).subject(child).execArguments(arguments)
                                .path("/usr/bin/echo").trailer().bytes(),
                            host);
    // This has to be an ASSERT: the lines below index the first record, which would be out of
    // range if none had been delivered.
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].arguments, std::vector(arguments.begin(), arguments.begin() + 128));
    EXPECT_EQ(out.records[0].path, "/usr/bin/echo");
}

// Good and bad stretches are mixed in one stream to show that damage costs only itself. The file
// token is well formed though it belongs to no record, so it adds nothing to the unreadable count.
TEST(AuditRecordLoop, DamageBetweenRecordsIsSkippedAndReadingResumes)
{
    Host host;
    BsmWriter stream;
    stream.raw({0x99, 0x42})                 // not a record
        .raw({0x14, 0x00, 0x00, 0x00, 0x02}) // a header claiming less than itself
        .raw({0x11, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x03, 'a', 'b', 0}) // a trail's file token
        .header(execve).subject(child).path("/usr/bin/ls").trailer()
        .header(execve).subject(other).path("/usr/bin/cut").trailer();
    auto bytes = stream.bytes();
    // The three bytes come off the last trailer. The record for other already has its subject and
    // path complete, yet it must not be delivered, because its length reaches past the end of the
    // stream.
    bytes.resize(bytes.size() - 3); // the last record is cut off by the end of the stream
    const auto out = replay(bytes, host);
    EXPECT_EQ(out.records, std::vector{record(execve, child, -1, "/usr/bin/ls")});
    EXPECT_EQ(out.unreadable, 4u); // two stray bytes, the short header, the cut-off record
}

// A damaged length would otherwise take in the rest of the stream, however large, as one record.
TEST(AuditRecordLoop, AHeaderClaimingMoreThanAnyRecordIsSkippedAndTheNextRecordRead)
{
    Host host;
    BsmWriter stream;
    stream.raw({0x14, 0xFF, 0xFF, 0xFF, 0xF0}) // a header claiming almost 4 GiB
        .header(execve).subject(child).path("/usr/bin/ls").trailer();
    const auto out = replay(stream.bytes(), host);
    EXPECT_EQ(out.records, std::vector{record(execve, child, -1, "/usr/bin/ls")});
    EXPECT_EQ(out.unreadable, 1u); // the header's identifier and its length, skipped together
}

// Tries all 65536 possible types. The counter is an int because a 16-bit one would wrap to 0 after
// 0xFFFF and never end the loop, and ASSERT stops at the first wrong type instead of reporting
// thousands. Type 7 is accepted too, although no stream in these tests uses it.
TEST(AuditRecordLoop, ShouldProcessRecordOnlyForProcessEvents)
{
    for (int type = 0; type <= 0xFFFF; ++type) {
        const bool expected = type == 2 || type == 7 || type == 23 || type == 43190;
        ASSERT_EQ(AuditRecordLoop::shouldProcessRecord(static_cast<std::uint16_t>(type)), expected) << type;
    }
}

} // namespace
