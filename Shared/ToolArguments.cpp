#include "Shared/ToolArguments.h"

#include "Shared/VisibleText.h"

std::optional<ToolArguments> parseToolArguments(int argc, const char* const* argv)
{
    ToolArguments arguments;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--json") {
            arguments.json = true;
        } else if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            // A lone "-" is too short to match and counts as a path; after "--", so does "-x".
            return std::nullopt;
        } else {
            arguments.paths.push_back(argument);
        }
    }
    if (arguments.paths.empty()) {
        return std::nullopt;
    }
    return arguments;
}

std::string toolArgumentsProblem(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            break;
        }
        if (argument != "--json" && argument.size() > 1 && argument[0] == '-') {
            return "unknown option " + visibleText(argument);
        }
    }
    return "no PATH given";
}
