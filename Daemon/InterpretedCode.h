#pragma once
// Which file an interpreter runs. A shell, a scripting language or the dynamic loader does
// what the file it is handed says, so a process of one is judged by that file: its script,
// or for the loader the program it loads. The file is found by the interpreter's own rules
// for its options, kept in one table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct InterpretedCode {
    // The executable is one of the known interpreters.
    bool isInterpreter = false;
    // The script (or program) its arguments name, as they name it (relative to the process's
    // working directory unless absolute); none when it runs code given otherwise: a command
    // string (-c, -e), a module looked up by name (-m), standard input, or interactively, and
    // when its options are not understood (every interpreter of the table refuses options it
    // does not know, so such a process runs nothing).
    std::optional<std::string> file;
    // The file is a program (the dynamic loader's), judged like any executable; otherwise it is
    // a script, code the interpreter is handed.
    bool isProgram = false;
};

// executableName: the last component of the interpreter's own path ("bash", "python3.11",
// "ld-linux-x86-64.so.2"); arguments: the process's, arguments[0] included.
InterpretedCode interpretedCode(std::string_view executableName, const std::vector<std::string>& arguments);
