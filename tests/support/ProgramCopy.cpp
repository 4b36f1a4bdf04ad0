/*
 * Copies a program file into a test's temporary directory; copy_file throws when the target
 * exists.
 */
#include "tests/support/ProgramCopy.h"

#include <filesystem>

std::string copyOfProgram(const TempDirectory& dir, const std::string& program, const std::string& name)
{
    const std::string copy = dir.path() + "/" + name;
    std::filesystem::copy_file(program, copy);
    return copy;
}
