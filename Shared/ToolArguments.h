#pragma once
// The command line of the diagnostic tools: "[--json] [--] PATH...".
#include <optional>
#include <string>
#include <vector>

struct ToolArguments {
    bool json = false;
    std::vector<std::string> paths;
};

// None for a usage error: an unknown option, or no path at all; problem, when given, then
// receives what is wrong ("unknown option '-x'", "no file given").
std::optional<ToolArguments> parseToolArguments(int argc, const char* const* argv, std::string* problem = nullptr);
