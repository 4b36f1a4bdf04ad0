#include "Daemon/TrustPolicy.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Flags of a record, combined with |.
constexpr unsigned apple = 1, appStore = 2, baseline = 4, approved = 8, whiteListed = 16, grayListed = 32;

struct TrustCase {
    const char* name;
    unsigned flags;
    bool writerAlone;          // a writer nothing untrusted started
    bool writerOfUntrusted;    // a writer an untrusted program started
    bool ancestor;
    bool file;                 // something vouches for the file itself
};

class TrustPolicy : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustPolicy, WritersAndAncestorsAreJudgedEachInTheirOwnOrder)
{
    const TrustCase& c = GetParam();
    Binary binary;
    binary.isApple = c.flags & apple;
    binary.isAppStore = c.flags & appStore;
    binary.isBaseline = c.flags & baseline;
    binary.isApproved = c.flags & approved;
    binary.isWhiteListed = c.flags & whiteListed;
    binary.isGrayListed = c.flags & grayListed;
    EXPECT_EQ(trust_policy::trustsWriter(&binary, false), c.writerAlone);
    EXPECT_EQ(trust_policy::trustsWriter(&binary, true), c.writerOfUntrusted);
    EXPECT_EQ(trust_policy::trustsAncestor(&binary), c.ancestor);
    EXPECT_EQ(trust_policy::vouchesForFile(binary), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, TrustPolicy,
    testing::Values(
        //        name                      flags                         writer  of-untr. ancestor file
        TrustCase{"nothing", 0, false, false, false, false},
        TrustCase{"grayListedAlone", grayListed, false, false, false, false},
        TrustCase{"systemsOwn", apple, true, false, true, true},
        TrustCase{"systemsOwnGrayListed", apple | grayListed, false, false, false, true},
        // Trusted as a writer whoever started it, never as an ancestor.
        TrustCase{"appStore", appStore, true, true, false, true},
        TrustCase{"appStoreGrayListed", appStore | grayListed, true, true, false, true},
        // As a writer on the system's own terms; as an ancestor even when graylisted.
        TrustCase{"baseline", baseline, true, false, true, true},
        TrustCase{"baselineGrayListed", baseline | grayListed, false, false, true, true},
        TrustCase{"approved", approved, true, true, true, true},
        TrustCase{"whiteListed", whiteListed, true, true, true, true},
        TrustCase{"systemsOwnGrayListedButApproved", apple | grayListed | approved, true, true, true, true},
        TrustCase{"systemsOwnGrayListedButWhiteListed", apple | grayListed | whiteListed, true, true, true, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TrustPolicy, ARecordNotClassifiedTrustsNothing)
{
    EXPECT_FALSE(trust_policy::trustsWriter(nullptr, false));
    EXPECT_FALSE(trust_policy::trustsAncestor(nullptr));
}

} // namespace
