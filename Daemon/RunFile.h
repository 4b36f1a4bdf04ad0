#pragma once
// Files the daemon keeps under /run: root's alone, in a folder root's alone, each replaced
// whole so that a reader never sees half of one.
#include <string>
#include <string_view>

// Replaces the file (mode 0600), making its folder (mode 0700) when it is missing; false with
// errno set on failure, the old file then left as it was.
bool writeRunFile(const std::string& path, std::string_view contents);
