#pragma once
// A small text file as its lines, e.g. what a stand-in program recorded.
#include <string>
#include <vector>

// The file's lines without their line ends (a last line without one counts); none when the
// file is missing or cannot be read.
std::vector<std::string> readLines(const std::string& path);
