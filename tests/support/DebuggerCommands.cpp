#include "tests/support/DebuggerCommands.h"

std::string debuggerRewriteCommands(const std::vector<std::string>& documents, std::size_t bytes,
                                    unsigned pauseMicroseconds)
{
    const std::string size = std::to_string(bytes);
    std::string commands = "set $bytes = (char *) malloc(" + size + ")\n";
    for (const std::string& document : documents) {
        // 513: write only, truncated.
        commands += "set $fd = (int) open(\"" + document + "\", 513)\n"
                    "call (long) getrandom($bytes, " + size + ", 0)\n"
                    "call (long) write($fd, $bytes, " + size + ")\n"
                    "call (int) close($fd)\n";
        if (pauseMicroseconds > 0) {
            commands += "call (int) usleep(" + std::to_string(pauseMicroseconds) + ")\n";
        }
    }
    return commands;
}
