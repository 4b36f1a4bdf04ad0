#pragma once
// Application bundles for tests: the information dictionary in either property-list format.
#include <map>
#include <string>

enum class PlistFormat { xml, binary };

// Writes bundlePath/Contents/Info.plist holding the string entries (folders created as needed).
void writeInfoPlist(const std::string& bundlePath, const std::map<std::string, std::string>& entries,
                    PlistFormat format = PlistFormat::xml);
