#include "Shared/InstalledLayout.h"

#include <cstdlib>

namespace layout {

std::string rootPrefix()
{
    const char* value = std::getenv("TIDEWALL_ROOT");
    std::string prefix = value ? value : "";
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix;
}

std::string rooted(std::string_view absolutePath)
{
    return rootPrefix() + std::string(absolutePath);
}

std::string daemonFile(std::string_view name)
{
    return rooted(daemonDirectory) + "/" + std::string(name);
}

std::string runFile(std::string_view name)
{
    return rooted(runDirectory) + "/" + std::string(name);
}

std::string launchDaemonPlist()
{
    return rooted(launchDaemonsDirectory) + "/" + std::string(launchDaemonPlistName);
}

} // namespace layout
