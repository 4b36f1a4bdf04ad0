/*
 * Reads one number from a progress file; a failed read gives 0.
 */
#include "tests/support/SimulatorProgress.h"

#include <fstream>
#include <sstream>

std::size_t simulatorProgress(const std::string& progressFile)
{
    std::ifstream in(progressFile);
    std::size_t changed = 0;
    return in >> changed ? changed : 0;
}
