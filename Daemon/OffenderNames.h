#pragma once
// How log lines, alerts and the history name an offender. Every name from outside is shown
// escaped, so it cannot forge lines of the alert or the log.
#include "Daemon/Event.h"

#include <cstdint>
#include <string>
#include <vector>

// The program a process runs: "(null)" for one that ended before anything of its executable
// could be read, "(unknown program)" when its path is not known.
std::string programName(const Process& process);

// "PROGRAM (pid N), files: A, B": what a line about an offender names.
std::string offenderText(const std::string& program, std::int32_t pid, const std::vector<std::string>& files);

// The event's offender (the process, its family's head, or its executable) for a log line:
// program, pid and files.
std::string describeOffender(const Event& event);
