#include "Daemon/NotificationServerTrust.h"

#include "Daemon/Binary.h"
#include "Daemon/ProcMonitor.h"
#include "Platform/ProcessQueries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The record of this very process (its real pid and start time), as the table would hold it
// for a notification server, with the trust its executable was given.
struct ServerRecord {
    const char* name;
    bool packaged;
    bool grayListed;
    bool untrustedAncestor;
    bool approved;
    bool offender;          // its own alert pending
    bool offendersFamily;   // its untrusted ancestor's alert pending
    bool executablePending; // its executable's processes wait for an answer
    bool vouchedFor;
    const char* why;        // a part of the refusal
};

class NotificationServerTrust : public testing::TestWithParam<ServerRecord> {};

TEST_P(NotificationServerTrust, VouchesOnlyForATrustedProcessOutsideEveryOffendersFamily)
{
    const ServerRecord& c = GetParam();
    ProcMonitor monitor;
    const platform::ProcessIdentity self = platform::identifyProcess(getpid());
    auto record = std::make_shared<Process>();
    record->pid = self.pid;
    record->startTime = self.startTime;
    record->path = "/usr/bin/server";
    record->binary = std::make_shared<Binary>();
    record->binary->path = "/usr/bin/server";
    record->binary->isApple = c.packaged;
    record->binary->isGrayListed = c.grayListed;
    record->binary->isApproved = c.approved;
    record->binary->isAlertPending = c.executablePending;
    record->isAlertPending = c.offender;
    if (c.untrustedAncestor || c.offendersFamily) {
        auto ancestor = std::make_shared<Process>();
        ancestor->pid = 1;
        ancestor->isAlertPending = c.offendersFamily;
        record->untrustedAncestor = ancestor;
    }
    monitor.publishProcess(record);

    const auto refusal = whyNotVouchedFor(&monitor, self);
    EXPECT_EQ(!refusal, c.vouchedFor) << refusal.value_or("vouched for");
    if (refusal) {
        EXPECT_THAT(*refusal, testing::HasSubstr(c.why));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationServerTrust,
    testing::Values(
        ServerRecord{"packaged", true, false, false, false, false, false, false, true, ""},
        ServerRecord{"approved", false, false, false, true, false, false, false, true, ""},
        ServerRecord{"unpackaged", false, false, false, false, false, false, false, false, "is not trusted"},
        ServerRecord{"graylisted", true, true, false, false, false, false, false, false, "is not trusted"},
        ServerRecord{"packagedUnderAnUntrustedParent", true, false, true, false, false, false, false, false,
                     "is not trusted"},
        ServerRecord{"anOffender", false, false, false, true, true, false, false, false, "offender"},
        ServerRecord{"ofAnOffendersFamily", false, false, false, true, false, true, false, false, "offender"},
        ServerRecord{"itsExecutableWaits", false, false, false, true, false, false, true, false, "offender"}),
    [](const auto& param) { return std::string(param.param.name); });

// A pid the table does not know, or knows for another process, is nobody the daemon can judge.
TEST(NotificationServerTrustRecords, AnUnknownOrReusedPidIsNotVouchedFor)
{
    ProcMonitor monitor;
    const platform::ProcessIdentity self = platform::identifyProcess(getpid());
    EXPECT_THAT(whyNotVouchedFor(&monitor, self).value_or(""), testing::HasSubstr("no record"));
    EXPECT_TRUE(whyNotVouchedFor(nullptr, self));

    auto earlier = std::make_shared<Process>();
    earlier->pid = self.pid;
    earlier->startTime = *self.startTime + 1;
    earlier->binary = std::make_shared<Binary>();
    earlier->binary->isApple = true;
    monitor.publishProcess(earlier);
    EXPECT_THAT(whyNotVouchedFor(&monitor, self).value_or(""), testing::HasSubstr("no record"));
}

} // namespace
