#pragma once
// A debugger's command file that makes the program it is attached to rewrite each document
// with random bytes from inside itself (open, getrandom, write, close called in the program),
// the program pausing for pauseMicroseconds after each document (none by default).
#include <cstddef>
#include <string>
#include <vector>

std::string debuggerRewriteCommands(const std::vector<std::string>& documents, std::size_t bytes,
                                    unsigned pauseMicroseconds = 0);
