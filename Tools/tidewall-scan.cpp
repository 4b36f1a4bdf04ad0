// tidewall-scan [--json] FILE...: the daemon's content verdict on each file, with the content
// test's statistics, the format found and why the verdict is what it is.
// Exit status: 0 when every file was judged, 1 when any could not be (missing, unreadable, not a
// regular file), 2 for a usage error.
#include "Daemon/content/ContentVerdict.h"
#include "Shared/ToolArguments.h"
#include "Shared/VisibleText.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// From this many files on, the files are judged side by side, one a thread.
constexpr std::size_t parallelFromFiles = 4;

const char* const readNote =
    "Each file is judged on its first 3 MiB (a container's directory and what it holds may be read\n"
    "further, up to 1 MiB decoded); the rest of a larger file is not read. The writer rule of the\n"
    "daemon counts files of 1024 bytes or more; files are judged here at any size.\n";

struct Scan {
    ContentVerdict verdict;
    std::string problem; // why the file was not judged; empty when it was
};

std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Only regular files are judged: a pipe or a device has no contents of its own to be written.
Scan scan(const std::string& path)
{
    Scan result;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.problem = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return result;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        result.problem = std::string("cannot be examined (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(status.st_mode)) {
        result.problem = "is " + kindOf(status.st_mode) + ", not a regular file: not read";
    } else {
        result.verdict = judgeContent(fd, SizeFloor::none);
        if (result.verdict.readError != 0) {
            result.problem = std::string("cannot be read (") + std::strerror(result.verdict.readError) + ")";
        }
    }
    close(fd);
    return result;
}

std::string jsonNumber(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value)) {
        return "null"; // JSON has no NaN or infinity
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *value); // reads back to the same double
    return text;
}

std::string jsonString(const std::string& text)
{
    // Paths are bytes; what is not UTF-8 is shown as U+FFFD rather than breaking the line.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonLine(const std::string& path, const Scan& scan)
{
    std::string line = "{\"path\": " + jsonString(path);
    if (!scan.problem.empty()) {
        return line + ", \"encrypted\": false, \"error\": " + jsonString(scan.problem) + "}";
    }
    const ContentVerdict& verdict = scan.verdict;
    line += std::string(", \"encrypted\": ") + (verdict.encrypted ? "true" : "false");
    line += ", \"format\": " + jsonString(verdict.format);
    line += ", \"reason\": " + jsonString(verdict.reason);
    line += ", \"entropy\": " + jsonNumber(verdict.statistics.entropy);
    line += ", \"chisquare\": " + jsonNumber(verdict.statistics.chisquare);
    line += ", \"montecarlo\": " + jsonNumber(verdict.statistics.montecarlo);
    line += ", \"length\": " + std::to_string(verdict.length);
    line += ", \"bytesRead\": " + std::to_string(verdict.bytesRead);
    return line + "}";
}

std::string number(const std::optional<double>& value, const char* format)
{
    if (!value || !std::isfinite(*value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

std::string tableLines(const std::string& path, const Scan& scan)
{
    const ContentVerdict& verdict = scan.verdict;
    char text[160];
    std::snprintf(text, sizeof text, "%-9s %10s %14s %10s  %-16s ", verdict.encrypted ? "encrypted" : "no",
                  number(verdict.statistics.entropy, "%.6f").c_str(), number(verdict.statistics.chisquare, "%.2f").c_str(),
                  number(verdict.statistics.montecarlo, "%.4f").c_str(),
                  verdict.format.empty() ? "-" : visibleText(verdict.format).c_str());
    std::string lines = text + visibleText(path) + "\n";
    std::string why = verdict.reason;
    if (verdict.bytesRead < verdict.length) {
        why += " [first " + std::to_string(verdict.bytesRead >> 20) + " MiB of " + std::to_string(verdict.length) + " bytes]";
    }
    return lines + "          why: " + visibleText(why) + "\n";
}

// Judges the files on a few threads and hands each result to emit in argument order, as soon
// as it and all before it are known.
template <typename Emit> void scanAll(const std::vector<std::string>& paths, Emit emit)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (paths.size() < parallelFromFiles) {
        for (const auto& path : paths) {
            emit(path, scan(path));
        }
        return;
    }
    std::vector<std::optional<Scan>> results(paths.size());
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next++; index < paths.size(); index = next++) {
            Scan result = scan(paths[index]);
            std::lock_guard guard(lock);
            results[index] = std::move(result);
            ready.notify_one();
        }
    };
    const std::size_t threadCount = std::min<std::size_t>(paths.size(), cores);
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < threadCount; ++i) {
        workers.emplace_back(work);
    }
    for (std::size_t index = 0; index < paths.size(); ++index) {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return results[index].has_value(); });
        Scan result = std::move(*results[index]);
        results[index].reset();
        guard.unlock();
        emit(paths[index], result);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseToolArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "tidewall-scan: %s\nusage: tidewall-scan [--json] [--] FILE...\n%s",
                     toolArgumentsProblem(argc, argv).c_str(), readNote);
        return 2;
    }
    const bool json = arguments->json;
    if (!json) {
        std::printf("%-9s %10s %14s %10s  %-16s %s\n", "verdict", "entropy", "chi-square", "pi err %", "format", "file");
    }
    bool allJudged = true;
    scanAll(arguments->paths, [&](const std::string& path, const Scan& result) {
        if (!result.problem.empty()) {
            allJudged = false;
            std::fprintf(stderr, "tidewall-scan: %s %s\n", visibleText(path).c_str(), result.problem.c_str());
            if (json) {
                std::fputs((jsonLine(path, result) + "\n").c_str(), stdout);
            }
            return;
        }
        std::fputs((json ? jsonLine(path, result) + "\n" : tableLines(path, result)).c_str(), stdout);
    });
    if (!json) {
        std::printf("\n%s", readNote);
    }
    return allJudged ? 0 : 1;
}
