#pragma once
// Crash reports: an uncaught C++ exception or one of six fatal signals (SIGILL, SIGSEGV,
// SIGBUS, SIGABRT, SIGTRAP, SIGFPE) writes three lines through logMsg, once per process:
//   "BRIGHTMOOR ERROR: OS version: <kernel name and release> /App version: <version>"
//   "BRIGHTMOOR ERROR: <cause>"
//   "BRIGHTMOOR ERROR: <call stack>"
// The process then ends by the original signal (an uncaught exception ends by SIGABRT, as
// std::terminate does); a fault never re-runs for ever.
#include <csignal>
#include <cstdint>
#include <string>

// What the report was about, handed to a program's own reaction (the installer's error window).
struct CrashDescription {
    bool fromSignal;
    int signalNumber;              // when fromSignal
    std::uintptr_t instructionPointer; // when fromSignal
    std::string exceptionName;     // when not fromSignal: the demangled type name
};

// Runs once, after the three lines, on the crashing thread. It may keep that thread (never
// return); when it returns, the process ends as described above.
using CrashReaction = void (*)(const CrashDescription&);

// Installs the exception handler (std::set_terminate) and the six signal actions (SA_SIGINFO,
// empty mask), in that order. appVersion is shown in the first line.
void installExceptionHandlers(const std::string& appVersion, CrashReaction reaction = nullptr);

// The signal action: reports the fault, then restores the default action and re-raises.
void signalHandler(int signalNumber, siginfo_t* info, void* context);

// The terminate handler: reports the exception being thrown, then aborts.
[[noreturn]] void exceptionHandler();
