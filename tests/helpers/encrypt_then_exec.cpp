// encrypt_then_exec: behaves like an encryptor that leaves the closing of what it wrote to
// another program, so that the files' close-after-write events come from that program.
//
//   encrypt_then_exec FOLDER COUNT PROGRAM [ARGUMENT...]
//
// Overwrites the first COUNT regular files directly in FOLDER (in name order) in place with
// random bytes of the same length, each left open on descriptor 3, 4, ... in that order and
// kept across exec; after a second (in which a watcher on a loaded machine has seen it run as
// itself) it becomes PROGRAM by exec, which closes them when it ends, or before.
#include "Shared/FileContents.h"
#include "tests/support/RandomBytes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: encrypt_then_exec FOLDER COUNT PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    files.resize(std::min(files.size(), count));
    int descriptor = 3;
    for (const fs::path& file : files) {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        const int fd = error ? -1 : open(file.c_str(), O_WRONLY);
        if (fd < 0 || !writeAll(fd, randomBytes(static_cast<std::size_t>(size), static_cast<std::uint64_t>(descriptor))) ||
            (fd != descriptor && (dup2(fd, descriptor) != descriptor || close(fd) != 0))) {
            std::perror(file.c_str());
            return 1;
        }
        ++descriptor;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
