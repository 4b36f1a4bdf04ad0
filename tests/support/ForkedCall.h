#pragma once
// Runs a piece of the test in a forked child, for set-ups that must not touch the test's own
// process (a namespace, a dropped user), and gives back what it wrote to standard error.
#include "tests/support/ChildProcess.h"

#include <functional>

// The child runs body and exits with its result; its standard output is the test's own.
ProgramResult runForked(const std::function<int()>& body);
