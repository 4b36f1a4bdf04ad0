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

// What is wrong with a command line that parseToolArguments refused, in words: the unknown
// option named (as visibleText shows it), or that no path was given.
std::string toolArgumentsProblem(int argc, const char* const* argv);
