#pragma once
// Runs a piece of the test in a forked child, for set-ups that must not touch the test's own
// process (a namespace, a dropped user), and gives back what it wrote to standard error.
#include <functional>
#include <string>

struct ForkedCallResult {
    int exitStatus = -1; // -1 when a signal ended it
    std::string standardError;
};

// The child runs body and exits with its result.
ForkedCallResult runForked(const std::function<int()>& body);
