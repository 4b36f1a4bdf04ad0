/*
 * Reads the whole file at once and splits it at newlines, so a final newline adds no empty last
 * line.
 */
#include "tests/support/FileLines.h"

#include "Shared/FileContents.h"

#include <sstream>

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readWholeFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
