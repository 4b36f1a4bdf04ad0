/*
 * Checks hardware address lookup against an interface made, changed and removed inside a private
 * network. readHardwareAddress follows each change, while primaryHardwareAddress settles on its
 * first answer, so the tests of the latter run in child processes.
 */
#include "Platform/HardwareAddress.h"

#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using platform::HardwareAddress;

const HardwareAddress first{0x02, 0x54, 0x57, 0x00, 0x00, 0x01};
const HardwareAddress second{0x02, 0x54, 0x57, 0xab, 0xcd, 0xef};

TEST(HardwareAddress, ReadsTheInterfacesCurrentAddress)
{
    PrivateNetwork network;
    ASSERT_TRUE(network.entered());
    // The private network starts without an en0, so there is nothing to read yet.
    EXPECT_FALSE(platform::readHardwareAddress("en0"));
    ASSERT_TRUE(network.setInterface("en0", "02:54:57:00:00:01"));
    EXPECT_EQ(platform::readHardwareAddress("en0"), first);
    ASSERT_TRUE(network.setInterface("en0", "02:54:57:ab:cd:ef"));
    EXPECT_EQ(platform::readHardwareAddress("en0"), second);
    ASSERT_TRUE(network.removeInterface("en0"));
    EXPECT_FALSE(platform::readHardwareAddress("en0"));
}

// The primary address is kept for the whole run, so each case needs a process of its own.
void exitWith(bool passed, const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    // Ends the child at once, without destructors or exit handlers; the message is already out,
    // stderr being unbuffered.
    std::_Exit(passed ? 0 : 1);
}

TEST(HardwareAddressDeathTest, PrimaryAddressIsReadOnceAndKept)
{
    // Passing takes both exit code 0 and the message on stderr, so a child that could not set up
    // its network fails the test.
    EXPECT_EXIT(
        {
            PrivateNetwork network;
            if (!network.entered() || !network.setInterface("en0", "02:54:57:00:00:01")) {
                exitWith(false, "no private network");
            }
            const bool firstRead = platform::primaryHardwareAddress() == first;
            network.setInterface("en0", "02:54:57:ab:cd:ef");
            exitWith(firstRead && platform::primaryHardwareAddress() == first, "kept the first address");
        },
        testing::ExitedWithCode(0), "kept the first address");
}

TEST(HardwareAddressDeathTest, WithoutEn0ThereIsNoneForTheRun)
{
    // Absence is kept as well: en0 appears after the first lookup, and the second still finds
    // none.
    EXPECT_EXIT(
        {
            PrivateNetwork network;
            if (!network.entered()) {
                exitWith(false, "no private network");
            }
            const bool noneAtFirst = !platform::primaryHardwareAddress();
            network.setInterface("en0", "02:54:57:00:00:01");
            exitWith(noneAtFirst && !platform::primaryHardwareAddress(), "none for the run");
        },
        testing::ExitedWithCode(0), "none for the run");
}

} // namespace
