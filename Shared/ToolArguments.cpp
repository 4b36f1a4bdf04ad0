#include "Shared/ToolArguments.h"

#include "Shared/VisibleText.h"

std::optional<ToolArguments> parseToolArguments(int argc, const char* const* argv, std::string* problem)
{
    auto refuse = [&](std::string what) -> std::optional<ToolArguments> {
        if (problem) {
            *problem = std::move(what);
        }
        return std::nullopt;
    };
    ToolArguments arguments;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--json") {
            arguments.json = true;
        } else if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return refuse("unknown option '" + visibleText(argument) + "'");
        } else {
            arguments.paths.push_back(argument);
        }
    }
    if (arguments.paths.empty()) {
        return refuse("no file given");
    }
    return arguments;
}
