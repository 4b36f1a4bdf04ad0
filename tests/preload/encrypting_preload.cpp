// A library that encrypts from inside whatever program loads it: started as
// "ENCRYPT_FOLDER=DIR LD_PRELOAD=libencrypting_preload.so /usr/bin/sleep 1", it overwrites each
// regular file directly in DIR (in name order) with random bytes of the same length, ten files a
// second, before the program's own work begins. For tests only: it destroys the files.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

__attribute__((constructor)) void encryptFolder()
{
    const char* folder = std::getenv("ENCRYPT_FOLDER");
    if (!folder) {
        return;
    }
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::mt19937_64 random(std::random_device{}());
    for (const auto& file : files) {
        const auto length = std::filesystem::file_size(file, error);
        std::string bytes(error ? 0 : length, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace
