#pragma once
// Replacing a file so that a crash at any moment leaves either the old contents or the new,
// and setting a file aside so that nothing replaces it.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Writes the contents to a new temporary file in the same directory, flushes it to disk,
// renames it over path and flushes the directory. On failure the old file is untouched, the
// temporary is removed, and false is returned with errno set.
bool writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0644);

// Renames path to path + suffix, or, when that name is taken, to path + suffix + "-2" (and so
// on): an earlier file set aside is never replaced. Returns the new path; none with errno set
// on failure, the file then staying where it was.
std::optional<std::string> moveAside(const std::string& path, const std::string& suffix);
// The same for a name in a folder held open (AT_FDCWD: the current folder), renamed to newName
// (or newName + "-2", ...); the name it got.
std::optional<std::string> moveAsideAt(int folder, const std::string& name, const std::string& newName);
// Now in UTC as file names carry it: "20261224T214031Z".
std::string utcTimeStamp();
// A damaged file set aside as path + ".corrupt-" + when, in UTC ("20261224T214031Z"), so that
// what it held can still be looked at; as moveAside otherwise.
std::optional<std::string> moveAsideAsDamaged(const std::string& path);
