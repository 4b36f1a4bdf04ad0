/*
 * Fills a string from a seeded Mersenne Twister, keeping the low byte of each output.
 */
#include "tests/support/RandomBytes.h"

#include <random>

std::string randomBytes(std::size_t length, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(length, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}
