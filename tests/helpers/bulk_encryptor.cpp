// An encryptor of the ways the daemon sees least: rewrites every regular file directly in each
// FOLDER (folder by folder, in name order) in place with random bytes of the same length.
//
//   bulk_encryptor [--rate N] [--threads N] [--hold SECONDS] [--mapped] [--repeat]
//                  [--progress FILE] FOLDER...
//
// --rate N: N files a second in all (0, the default: as fast as it can). --threads N: N threads
// take the files in turn. --hold S: every file stays open (or mapped) until S seconds after the
// last one; without it each is closed as soon as it is written. --mapped: each file gets a
// 16-byte trailer written past its end, and the rest is written through a shared writable
// mapping, its descriptor closed at once, so that the mapping alone holds it. --repeat: the last folder is gone over
// again and again, as a disk too large to finish would be. --progress FILE: the number of files
// rewritten so far is kept in FILE. For tests only: it destroys the files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    double rate = 0;
    int threads = 1;
    int holdSeconds = -1;
    bool mapped = false;
    bool repeat = false;
    std::string progress;
    std::vector<std::string> folders;
};

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void fillRandom(char* bytes, std::size_t length)
{
    for (std::size_t done = 0; done < length;) {
        const ssize_t got = getrandom(bytes + done, length - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        }
    }
}

class Encryptor {
public:
    explicit Encryptor(const Options& chosen) : options(chosen)
    {
        if (!options.progress.empty()) {
            progressFd = open(options.progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }

    // Rewrites one file; the descriptor or mapping kept when held, else released at once.
    void rewrite(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) {
            std::fprintf(stderr, "bulk_encryptor: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        const auto length = static_cast<std::size_t>(info.st_size) + (options.mapped ? 16 : 0);
        if (options.mapped) {
            char trailer[16];
            fillRandom(trailer, sizeof trailer);
            void* map = pwrite(fd, trailer, sizeof trailer, info.st_size) == sizeof trailer
                            ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                            : MAP_FAILED;
            close(fd);
            if (map == MAP_FAILED) {
                return;
            }
            fillRandom(static_cast<char*>(map), length);
            if (options.holdSeconds >= 0) {
                std::lock_guard guard(lock);
                mappings.emplace_back(map, length);
            } else {
                munmap(map, length);
            }
        } else {
            std::vector<char> bytes(length);
            fillRandom(bytes.data(), length);
            (void)!pwrite(fd, bytes.data(), length, 0);
            if (options.holdSeconds >= 0) {
                std::lock_guard guard(lock);
                descriptors.push_back(fd);
            } else {
                close(fd);
            }
        }
        const unsigned long count = ++done;
        if (progressFd >= 0) {
            const std::string text = std::to_string(count) + "\n";
            (void)!pwrite(progressFd, text.data(), text.size(), 0);
        }
    }

    void releaseAll()
    {
        for (const int fd : descriptors) {
            close(fd);
        }
        for (const auto& [map, length] : mappings) {
            munmap(map, length);
        }
    }

private:
    const Options& options;
    std::mutex lock;
    std::vector<int> descriptors;
    std::vector<std::pair<void*, std::size_t>> mappings;
    std::atomic<unsigned long> done{0};
    int progressFd = -1;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--rate" && hasValue) {
            options.rate = std::atof(argv[++i]);
        } else if (argument == "--threads" && hasValue) {
            options.threads = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--hold" && hasValue) {
            options.holdSeconds = std::atoi(argv[++i]);
        } else if (argument == "--progress" && hasValue) {
            options.progress = argv[++i];
        } else if (argument == "--mapped") {
            options.mapped = true;
        } else if (argument == "--repeat") {
            options.repeat = true;
        } else if (argument.starts_with("--")) {
            std::fprintf(stderr, "bulk_encryptor: unknown option %s\n", argument.c_str());
            return 2;
        } else {
            options.folders.push_back(argument);
        }
    }
    if (options.folders.empty()) {
        std::fprintf(stderr, "bulk_encryptor: no FOLDER given\n");
        return 2;
    }

    std::vector<std::string> files;
    for (const std::string& folder : options.folders) {
        const std::vector<std::string> inFolder = filesIn(folder);
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    const std::vector<std::string> lastFolder = filesIn(options.folders.back());
    if (files.empty()) {
        std::fprintf(stderr, "bulk_encryptor: no regular file in the folders given\n");
        return 1;
    }

    Encryptor encryptor(options);
    std::atomic<std::size_t> next{0};
    const auto started = std::chrono::steady_clock::now();
    const auto work = [&] {
        for (;;) {
            const std::size_t turn = next++;
            if (turn >= files.size() && !(options.repeat && !lastFolder.empty())) {
                return;
            }
            const std::string& path =
                turn < files.size() ? files[turn] : lastFolder[(turn - files.size()) % lastFolder.size()];
            if (options.rate > 0) {
                std::this_thread::sleep_until(started + std::chrono::duration<double>(turn / options.rate));
            }
            encryptor.rewrite(path);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; ++i) {
        threads.emplace_back(work);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (options.holdSeconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(options.holdSeconds));
    }
    encryptor.releaseAll();
    return 0;
}
