#include "Daemon/RunFile.h"

#include "Shared/AtomicFile.h"

#include <filesystem>

bool writeRunFile(const std::string& path, std::string_view contents, unsigned mode)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec,
                                     error);
    }
    return writeFileAtomically(path, contents, static_cast<mode_t>(mode));
}
