/*
 * Builds log lines and sends each to syslog, with a copy to stderr when the environment asks for
 * it. logMsg puts time, process and thread number in front; logDirect sends its text bare.
 */
#include "Shared/Logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

std::string timeOfDay()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Drops the whole seconds, then cuts to four digits: 1234567 microseconds leave 234567,
    // printed as .2345.
    const auto tenThousandths = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000 / 100;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(tenThousandths));
    return text;
}

void mirrorToStderr(const std::string& line)
{
    // Looked up at the first mirrored line and then kept, so a later change of the variable has no
    // effect.
    static const bool enabled = std::getenv("TIDEWALL_LOG_STDERR") != nullptr;
    if (enabled) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

} // namespace

long logThreadNumber()
{
    static std::atomic<long> nextNumber{1};
    // Set once in each thread; the atomic counter keeps two threads from drawing the same number.
    thread_local const long number = nextNumber.fetch_add(1);
    return number;
}

void logMsg(int level, const std::string& message)
{
    std::string prefix = timeOfDay() + ": BRIGHTMOOR TIDEWALL? (" + std::to_string(getpid()) + "/" +
                         std::to_string(logThreadNumber()) + ")";
    if (level == LOG_ERR) {
        prefix += " ERROR: ";
    }
    syslog(level, "%s: %s\n", prefix.c_str(), message.c_str());
    mirrorToStderr(prefix + ": " + message);
}

void logDirect(const std::string& text)
{
    syslog(LOG_ERR, "%s", text.c_str());
    // The terminal copy gets its line end from the mirror, not from the text.
    mirrorToStderr(!text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
}
