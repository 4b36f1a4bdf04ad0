// tidewall-scan [--json] FILE...: what the daemon's content test says about each file.
// Exit status: 0 when every file was read, 1 when any could not be, 2 for a usage error.
#include "Daemon/ContentTest.h"
#include "Shared/ToolArguments.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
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

// From this many files on, the files are tested side by side, each on one thread; fewer are
// tested one after another, the pieces of each shared out among a few threads.
constexpr std::size_t parallelFromFiles = 4;
// Threads counting one file. More wake more idle processors than they save: on a quiet
// 15-core machine a 3 MiB file took 2.0 ms on one thread, 0.8 ms on four and 0.9 on six.
constexpr unsigned threadsPerFile = 4;

struct Verdict {
    ContentTestResult result;
    bool encrypted = false;
    int readError = 0;
};

Verdict judge(const std::string& path, unsigned threads)
{
    Verdict verdict;
    verdict.result = testFile(path, &verdict.readError, threads);
    verdict.encrypted = looksEncrypted(verdict.result);
    return verdict;
}

// Seventeen significant digits read back to the same double; JSON has no NaN or infinity.
std::string jsonNumber(double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string jsonString(const std::string& text)
{
    // Paths are bytes; what is not UTF-8 is shown as U+FFFD rather than breaking the line.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonLine(const std::string& path, const Verdict& verdict)
{
    std::string line = "{\"path\": " + jsonString(path);
    if (verdict.result.empty()) {
        line += ", \"encrypted\": false, \"error\": " + jsonString(std::strerror(verdict.readError));
    } else {
        line += ", \"entropy\": " + jsonNumber(verdict.result.entropy.value_or(0));
        line += ", \"chisquare\": " + jsonNumber(verdict.result.chisquare.value_or(0));
        line += ", \"montecarlo\": " + jsonNumber(verdict.result.montecarlo.value_or(0));
        line += std::string(", \"encrypted\": ") + (verdict.encrypted ? "true" : "false");
    }
    return line + "}";
}

std::string tableLine(const std::string& path, const Verdict& verdict)
{
    char text[128];
    if (verdict.result.empty()) {
        std::snprintf(text, sizeof text, "%-9s %10s %14s %10s  ", "error", "-", "-", "-");
        return text + path + " (" + std::strerror(verdict.readError) + ")";
    }
    std::snprintf(text, sizeof text, "%-9s %10.6f %14.2f %10.4f  ", verdict.encrypted ? "encrypted" : "no",
                  verdict.result.entropy.value_or(0), verdict.result.chisquare.value_or(0),
                  verdict.result.montecarlo.value_or(0));
    return text + path;
}

// Tests the files on a few threads and hands each verdict to emit in argument order, as soon
// as it and all before it are known.
template <typename Emit> void judgeAll(const std::vector<std::string>& paths, Emit emit)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (paths.size() < parallelFromFiles) {
        for (const auto& path : paths) {
            emit(path, judge(path, std::min(cores, threadsPerFile)));
        }
        return;
    }
    std::vector<std::optional<Verdict>> verdicts(paths.size());
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next++; index < paths.size(); index = next++) {
            Verdict verdict = judge(paths[index], 1);
            std::lock_guard guard(lock);
            verdicts[index] = std::move(verdict);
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
        ready.wait(guard, [&] { return verdicts[index].has_value(); });
        Verdict verdict = std::move(*verdicts[index]);
        verdicts[index].reset();
        guard.unlock();
        emit(paths[index], verdict);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseToolArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "usage: tidewall-scan [--json] FILE...\n");
        return 2;
    }
    const bool json = arguments->json;
    const std::vector<std::string>& paths = arguments->paths;

    if (!json) {
        std::printf("%-9s %10s %14s %10s  %s\n", "verdict", "entropy", "chi-square", "pi err %", "file");
    }
    bool allRead = true;
    judgeAll(paths, [&](const std::string& path, const Verdict& verdict) {
        allRead = allRead && !verdict.result.empty();
        const std::string line = json ? jsonLine(path, verdict) : tableLine(path, verdict);
        std::fputs((line + "\n").c_str(), stdout);
    });
    return allRead ? 0 : 1;
}
