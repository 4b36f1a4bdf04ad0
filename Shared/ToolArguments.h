#pragma once
// The command line of the diagnostic tools: "[--json] [--] PATH...".
#include <optional>
#include <string>
#include <vector>

struct ToolArguments {
    bool json = false;
    std::vector<std::string> paths;
};

// None for a usage error: an unknown option, or no path at all.
std::optional<ToolArguments> parseToolArguments(int argc, const char* const* argv);
