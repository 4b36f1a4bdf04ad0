#pragma once
// The cheap filters every file event passes before anyone looks for its writer: no path,
// pid 0, the same path as the event before, and the names that never matter. The last path
// is kept for the whole run, across reads.
#include <cstdint>
#include <optional>
#include <string>

class FileEventFilter {
public:
    // True when the event goes on to the process look-up. A record without a path or from
    // pid 0 leaves the last path as it was; an ignored name still becomes the last path.
    bool admit(std::int32_t pid, const std::optional<std::string>& path);
    // An event dropped unnamed came in between: the next one is no repeat of the last path.
    void forgetLastPath() { lastPath_.reset(); }

    // True for files named "window_" followed by anything and ending ".data", in any folder.
    static bool shouldIgnore(const std::string& path);

private:
    std::optional<std::string> lastPath_;
};
