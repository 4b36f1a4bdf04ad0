#pragma once
// Reproducible pseudo-random contents for tests of the content statistics.
#include <cstddef>
#include <cstdint>
#include <string>

std::string randomBytes(std::size_t length, std::uint64_t seed);
