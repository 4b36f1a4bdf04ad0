/*
 * Makes a missing folder before handing the contents to the atomic writer, whose result is the
 * answer.
 */
#include "Daemon/RunFile.h"

#include "Shared/AtomicFile.h"

#include <filesystem>

bool writeRunFile(const std::string& path, std::string_view contents)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    // A folder that already exists keeps its mode.
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    return writeFileAtomically(path, contents, 0600);
}
