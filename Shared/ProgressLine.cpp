#include "Shared/ProgressLine.h"

#include <cstdio>
#include <unistd.h>

namespace {

// The first line appears only for work that lasts; later ones at this pace.
constexpr std::chrono::milliseconds firstDelay{500};
constexpr std::chrono::milliseconds interval{250};

} // namespace

std::string sizeInWords(std::uint64_t bytes)
{
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

ProgressLine::ProgressLine(std::string label, std::optional<std::uint64_t> total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1),
      nextUpdate_(std::chrono::steady_clock::now() + firstDelay)
{
}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::update(std::uint64_t done)
{
    if (!shown_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextUpdate_) {
        return;
    }
    nextUpdate_ = now + interval;
    std::string text = label_ + ": " + sizeInWords(done);
    if (total_ && *total_ > 0) {
        text += " of " + sizeInWords(*total_) + " (" + std::to_string(done * 100 / *total_) + " %)";
    }
    // Carriage return and erase to the end of the line: the line is rewritten in place.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    onScreen_ = true;
}

void ProgressLine::clear()
{
    if (onScreen_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        onScreen_ = false;
    }
}
