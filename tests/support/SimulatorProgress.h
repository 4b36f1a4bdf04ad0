#pragma once
// Reading how far tidewall-simulate got, from the progress file it keeps (--progress).
#include <cstddef>
#include <string>

// The number of files changed so far; 0 while the file is missing or still empty.
std::size_t simulatorProgress(const std::string& progressFile);
