#pragma once
// Files the daemon keeps under /run, in a folder only root may change (others may reach the
// files in it that are theirs to read), each replaced whole so that a reader never sees half
// of one.
#include <string>
#include <string_view>

// Replaces the file (root's alone unless a mode is given), making its folder (mode 0755) when
// it is missing; false with errno set on failure, the old file then left as it was.
bool writeRunFile(const std::string& path, std::string_view contents, unsigned mode = 0600);
