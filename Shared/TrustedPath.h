#pragma once
// Whether only root can change what a path names: the file or directory itself and every
// directory above it up to "/". Used before trusting a trust-list file or the directory
// that holds it.
#include <optional>
#include <string>

// Why a user other than root could change it ("DIR is owned by uid 1000", "FILE is writable
// by group 100", "DIR is writable by everyone"), or none when only root can. Checks both the
// path as given (a replaced symbolic link) and where it resolves to. A path that cannot be
// examined gets a reason too.
std::optional<std::string> nonRootWriter(const std::string& path);

// True when only root can change the path; otherwise logs
// "ignoring PATH for the trust lists (REASON)" and returns false.
bool isTrustedPath(const std::string& path);
