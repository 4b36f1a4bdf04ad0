// A program that installs the crash handlers and then crashes the way its argument names.
// The crash tests run it and read its report from standard error (TIDEWALL_LOG_STDERR).
#include "Shared/Exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

volatile int zero = 0;
volatile int dividend = 7; // a general division, which the compiler cannot turn into a comparison

[[noreturn]] void segmentationFault()
{
    *static_cast<volatile int*>(nullptr) = 1;
    std::abort();
}

// Touching a mapped page past the end of its file is a bus error with code BUS_ADRERR (2).
[[noreturn]] void busError()
{
    char name[] = "/tmp/tidewall-crash-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    std::printf("%d\n", page[0]);
    std::abort();
}

// Runs after the report: a second fault of another kind must write nothing.
void faultAgain(const CrashDescription& description)
{
    std::fprintf(stderr, "reaction: %s %s\n", description.fromSignal ? "signal" : "exception",
                 description.fromSignal ? std::to_string(description.signalNumber).c_str() : description.exceptionName.c_str());
    segmentationFault();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc > 1 ? argv[1] : "";
    installExceptionHandlers("9.9.9", kind == "second-fault" ? faultAgain : nullptr);
    if (kind == "segv") {
        segmentationFault();
    } else if (kind == "bus") {
        busError();
    } else if (kind == "fpe") {
        std::printf("%d\n", dividend / zero);
    } else if (kind == "ill") {
        __builtin_trap();
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "exception" || kind == "second-fault") {
        throw std::runtime_error("disk on fire");
    } else if (kind == "thread-exception") {
        std::thread([] { throw std::out_of_range("index 7"); }).join();
    } else if (kind == "foreign-exception") {
        throw 42;
    }
    return 3;
}
