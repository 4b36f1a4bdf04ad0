// The content verdict over a corpus of real formats and of ciphertext in each of its forms, made
// at run time with packaged tools (bench/make-content-corpus): the share of files judged
// encrypted per format and size class, by the content test's statistics alone (as the daemon
// judged before the verdict) and by the verdict, and the verdict's cost per file.
//
//   build/bench/content_corpus_bench [FOLDER [COUNT]]
//
// With no folder a fresh corpus of COUNT files per format (24) is made in a temporary folder.
// Folders named control-* hold ciphertext: all of it should be caught; the rest none of it.
// A plain program printing a table.
#include "Daemon/content/ContentVerdict.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct SizeClass {
    const char* name;
    std::uintmax_t below;
};
constexpr SizeClass sizeClasses[] = {
    {"<1K", 1024}, {"1K-4K", 4096}, {"4K-64K", 65536}, {"64K-1M", 1u << 20}, {">1M", UINTMAX_MAX},
};

struct Tally {
    int files = 0;
    int before = 0;
    int after = 0;
    double slowestMs = 0;
    double totalMs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::optional<TempDirectory> made;
    std::string folder = argc > 1 ? argv[1] : "";
    if (folder.empty()) {
        made.emplace();
        folder = made->path() + "/corpus";
        const std::string count = argc > 2 ? argv[2] : "24";
        std::printf("making the corpus (%s files per format) in %s...\n", count.c_str(), folder.c_str());
        std::fflush(stdout);
        const ProgramResult result = runProgram({{std::string(TIDEWALL_SOURCE_DIR) + "/bench/make-content-corpus", folder, count}});
        std::fputs(result.standardError.c_str(), stdout);
        if (result.exitStatus != 0) {
            return 1;
        }
    }
    std::map<std::string, std::map<int, Tally>> tallies;
    std::error_code error;
    for (const auto& format : fs::directory_iterator(folder, error)) {
        for (const auto& file : fs::directory_iterator(format.path(), error)) {
            const std::uintmax_t size = file.file_size(error);
            const int sizeClass = static_cast<int>(std::find_if(std::begin(sizeClasses), std::end(sizeClasses),
                                                                [&](const SizeClass& c) { return size < c.below; }) -
                                                   std::begin(sizeClasses));
            Tally& tally = tallies[format.path().filename().string()][sizeClass];
            ++tally.files;
            tally.before += looksEncrypted(testFile(file.path().string()));
            const auto start = std::chrono::steady_clock::now();
            const ContentVerdict verdict = judgeContent(file.path().string(), SizeFloor::none);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            tally.after += verdict.encrypted;
            tally.totalMs += ms;
            tally.slowestMs = std::max(tally.slowestMs, ms);
            const bool control = format.path().filename().string().starts_with("control-");
            if (verdict.encrypted != control && (size >= 1024 || !control)) {
                std::printf("  %s %s: %s (%s)\n", control ? "missed" : "flagged", file.path().c_str(), verdict.reason.c_str(),
                            verdict.format.c_str());
            }
        }
    }
    if (tallies.empty()) {
        // No goal is met by a corpus that is not there.
        std::fprintf(stderr, "content_corpus_bench: no corpus in %s%s\n", folder.c_str(),
                     error ? (" (" + error.message() + ")").c_str() : "");
        return 1;
    }
    std::printf("\n%-22s %-7s %5s %14s %14s %9s %9s\n", "format", "size", "files", "before", "after", "mean ms", "max ms");
    int misses = 0;
    for (const auto& [format, classes] : tallies) {
        const bool control = format.starts_with("control-");
        for (const auto& [sizeClass, t] : classes) {
            auto share = [&](int n) {
                char text[32];
                std::snprintf(text, sizeof text, "%d (%.0f%%)", n, 100.0 * n / t.files);
                return std::string(text);
            };
            const bool missesGoal = control ? (sizeClass > 0 && t.after < t.files) : t.after * 100 > t.files;
            misses += missesGoal;
            std::printf("%-22s %-7s %5d %14s %14s %9.2f %9.2f%s\n", format.c_str(), sizeClasses[sizeClass].name, t.files,
                        share(t.before).c_str(), share(t.after).c_str(), t.totalMs / t.files, t.slowestMs,
                        missesGoal ? "  <- goal missed" : "");
        }
    }
    std::printf("\ngoals: no real format above 1%% flagged in any size class; every control caught from 1 KiB up: %s\n",
                misses == 0 ? "met" : (std::to_string(misses) + " rows miss them").c_str());
    return 0;
}
