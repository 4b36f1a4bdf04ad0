// A writer's small files judged together: ciphertexts too short to tell one by one are found
// once their bytes taken together can tell; bytes that are not random together start afresh.
#include "Daemon/SmallFilePool.h"
#include "Daemon/content/ContentVerdict.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RandomBytes.h"

#include <gtest/gtest.h>

namespace {

std::span<const std::uint8_t> asBytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SmallFilePool::File fileNumber(int n)
{
    return {"/home/a/doc" + std::to_string(n), platform::FileOnDevice{1, static_cast<std::uint64_t>(100 + n)}};
}

TEST(SmallFilePool, CiphertextsTooShortAloneAreFoundTogether)
{
    for (const std::size_t length : {200u, 500u, 1000u}) {
        SmallFilePool pool;
        std::vector<SmallFilePool::File> found;
        int added = 0;
        const auto start = SmallFilePool::Clock::now();
        while (found.empty() && added < 100) {
            const std::string bytes = randomBytes(length, 1000 * length + static_cast<std::uint64_t>(added));
            ASSERT_TRUE(mayBeShortCiphertext(asBytes(bytes)));
            found = pool.add(fileNumber(added), asBytes(bytes), start);
            ++added;
        }
        const std::size_t needed = (SmallFilePool::bytesToTell + length - 1) / length;
        ASSERT_EQ(found.size(), needed) << length << "-byte files: found once the pool can tell, with all of them";
        EXPECT_EQ(found.front().path, "/home/a/doc0");
        EXPECT_EQ(found.back().path, "/home/a/doc" + std::to_string(needed - 1)) << "this one last";
        EXPECT_TRUE(pool.add(fileNumber(1000), asBytes(randomBytes(length, 7)), start).empty()) << "the pool starts afresh";
    }
}

// Bytes that spread evenly one file at a time but not together (the same few hundred bytes
// in every file, as a program that writes one small record over and over) are not random.
TEST(SmallFilePool, FilesThatAreNotRandomTogetherStartAfresh)
{
    SmallFilePool pool;
    const std::string record = randomBytes(400, 5);
    const auto start = SmallFilePool::Clock::now();
    for (int n = 0; n < 40; ++n) {
        EXPECT_TRUE(pool.add(fileNumber(n), asBytes(record), start).empty()) << n;
    }
}

TEST(SmallFilePool, AFileCountsOnceAndAPoolThatFillsSlowlyStartsAfresh)
{
    SmallFilePool pool;
    const auto start = SmallFilePool::Clock::now();
    for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(pool.add(fileNumber(0), asBytes(randomBytes(500, static_cast<std::uint64_t>(n))), start).empty())
            << "one file rewritten is one file";
    }
    // One file every two seconds: never enough bytes within the window.
    for (int n = 1; n < 40; ++n) {
        EXPECT_TRUE(pool.add(fileNumber(n), asBytes(randomBytes(500, 100 + static_cast<std::uint64_t>(n))),
                             start + std::chrono::seconds(2 * n))
                        .empty())
            << n;
    }
}

} // namespace
