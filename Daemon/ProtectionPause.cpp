#include "Daemon/ProtectionPause.h"

#include "Daemon/RunFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

std::string ProtectionPause::pathUnder(std::string_view rootPrefix)
{
    return layout::runFileUnder(rootPrefix, "pausedUntil");
}

ProtectionPause::ProtectionPause(std::string path_) : path(std::move(path_)) {}

std::optional<std::int64_t> ProtectionPause::refresh(std::int64_t now)
{
    std::optional<std::int64_t> until;
    if (const auto text = readWholeFile(path, 64)) {
        std::int64_t value = 0;
        const char* end = text->data() + text->size();
        const auto [stop, error] = std::from_chars(text->data(), end, value);
        const bool whole = error == std::errc() && (stop == end || (*stop == '\n' && stop + 1 == end));
        // A time further off than the longest pause is not one the command wrote.
        if (whole && value > now && value <= now + longestMinutes * 60) {
            until = value;
        }
    }
    paused_ = until.has_value();
    return until;
}

bool ProtectionPause::pauseUntil(std::int64_t until) const
{
    return writeRunFile(path, std::to_string(until) + "\n");
}

bool ProtectionPause::end() const
{
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}
