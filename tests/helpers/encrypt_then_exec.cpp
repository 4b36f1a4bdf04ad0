// encrypt_then_exec: behaves like an encryptor that leaves the closing of what it wrote to
// another program, so that the files' close-after-write events come from that program.
//
//   encrypt_then_exec FOLDER COUNT PROGRAM [ARGUMENT...]
//   encrypt_then_exec --chain FOLDER INDEX
//
// The first form overwrites the first COUNT regular files directly in FOLDER (in name order)
// in place with random bytes of the same length, each left open on descriptor 3, 4, ... in
// that order and kept across exec, and becomes PROGRAM by exec, which closes them when it ends,
// or before. The second overwrites the file at INDEX alone, on descriptor 3, and becomes
// /bin/sh, which closes it and becomes this program again for the next file, until none is
// left. Before each exec it waits a second, in which a watcher on a loaded machine has seen it
// run as itself.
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

namespace {

std::vector<fs::path> filesIn(const std::string& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Overwrites the file in place with the random bytes of seed and leaves it open on descriptor.
bool overwriteOnto(const fs::path& file, int descriptor, std::uint64_t seed)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    const int fd = error ? -1 : open(file.c_str(), O_WRONLY);
    if (fd < 0 || !writeAll(fd, randomBytes(static_cast<std::size_t>(size), seed)) ||
        (fd != descriptor && (dup2(fd, descriptor) != descriptor || close(fd) != 0))) {
        std::perror(file.c_str());
        return false;
    }
    return true;
}

int become(char* const* argv)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    execv(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--chain") {
        const std::vector<fs::path> files = filesIn(argv[2]);
        const std::size_t index = std::strtoul(argv[3], nullptr, 10);
        if (index >= files.size()) {
            return 0;
        }
        if (!overwriteOnto(files[index], 3, index + 1)) {
            return 1;
        }
        // /bin/sh -c 'exec 3>&-; exec "$@"' sh THIS-PROGRAM --chain FOLDER NEXT-INDEX
        std::string shell = "/bin/sh", option = "-c", script = "exec 3>&-; exec \"$@\"", name = "sh";
        std::string self = fs::read_symlink("/proc/self/exe").string(), chain = "--chain";
        std::string next = std::to_string(index + 1);
        char* const shellRun[] = {shell.data(), option.data(), script.data(), name.data(), self.data(),
                                  chain.data(), argv[2], next.data(), nullptr};
        return become(shellRun);
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: encrypt_then_exec FOLDER COUNT PROGRAM [ARGUMENT...]\n"
                             "       encrypt_then_exec --chain FOLDER INDEX\n");
        return 2;
    }
    std::vector<fs::path> files = filesIn(argv[1]);
    files.resize(std::min<std::size_t>(files.size(), std::strtoul(argv[2], nullptr, 10)));
    int descriptor = 3;
    for (const fs::path& file : files) {
        if (!overwriteOnto(file, descriptor, static_cast<std::uint64_t>(descriptor))) {
            return 1;
        }
        ++descriptor;
    }
    return become(argv + 3);
}
