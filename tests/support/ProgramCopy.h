#pragma once
// A real program under a name and in a folder of the test's choosing: the same bytes, but no
// package lists it and nothing has approved it.
#include "tests/support/TempDirectory.h"

#include <string>

// Copies program (with its permissions) to dir/name and returns the copy's path.
std::string copyOfProgram(const TempDirectory& dir, const std::string& program, const std::string& name);
