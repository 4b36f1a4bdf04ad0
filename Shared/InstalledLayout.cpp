/*
 * Builds the layout's paths by putting a root prefix in front of fixed absolute paths; the forms
 * without a prefix parameter read it from the environment at each call.
 */
#include "Shared/InstalledLayout.h"

#include <cstdlib>

namespace layout {

std::string rootPrefix()
{
    const char* value = std::getenv("TIDEWALL_ROOT");
    std::string prefix = value ? value : "";
    // "/stage//" becomes "/stage" and "/" becomes empty, so joining with an absolute path gives no
    // double slash.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix;
}

std::string rootedUnder(std::string_view prefix, std::string_view absolutePath)
{
    // Plain joining with no separator added: absolutePath must bring its own leading slash.
    return std::string(prefix) + std::string(absolutePath);
}

std::string daemonFileUnder(std::string_view prefix, std::string_view name)
{
    return rootedUnder(prefix, daemonDirectory) + "/" + std::string(name);
}

std::string runFileUnder(std::string_view prefix, std::string_view name)
{
    return rootedUnder(prefix, runDirectory) + "/" + std::string(name);
}

std::string rooted(std::string_view absolutePath)
{
    return rootedUnder(rootPrefix(), absolutePath);
}

std::string daemonFile(std::string_view name)
{
    return daemonFileUnder(rootPrefix(), name);
}

std::string launchDaemonPlistUnder(std::string_view prefix)
{
    return rootedUnder(prefix, launchDaemonsDirectory) + "/" + std::string(launchDaemonPlistName);
}

std::string launchDaemonPlist()
{
    return launchDaemonPlistUnder(rootPrefix());
}

} // namespace layout
