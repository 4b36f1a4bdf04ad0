#pragma once
// The daemon's own version: shown in crash reports and compared with the product list.
#include <string>

inline std::string getDaemonVersion()
{
    return "1.2.0";
}
