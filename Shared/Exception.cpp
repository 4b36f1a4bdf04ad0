#include "Shared/Exception.h"

#include "Shared/Logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <csignal>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Set by whichever handler reports first; taken before writing so that a fault inside the
// report, or a second thread crashing at the same moment, writes nothing more.
std::atomic<bool> wasReported{false};
constexpr unsigned reportWatchdogSeconds = 10;

// Built at installation, so the report itself formats as little as possible.
std::string versionLine;
CrashReaction crashReaction = nullptr;

constexpr int caughtSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGFPE};

// The system that really runs, as its kernel names itself.
std::string operatingSystemVersion()
{
    struct utsname system {};
    if (uname(&system) != 0) {
        return "unknown";
    }
    return std::string(system.sysname) + " " + system.release;
}

std::string hex(std::uintptr_t value)
{
    char text[2 + 2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

// The frames of the current thread, one per line, in a parenthesised list.
std::string callStack()
{
    void* frames[128];
    const int count = backtrace(frames, static_cast<int>(std::size(frames)));
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    std::string text = "(\n";
    for (int index = 0; index < count; ++index) {
        text += "    ";
        text += symbols ? symbols.get()[index] : hex(reinterpret_cast<std::uintptr_t>(frames[index]));
        text += index + 1 < count ? ",\n" : "\n";
    }
    return text + ")";
}

void writeReport(const std::string& cause)
{
    logMsg(LOG_ERR, versionLine);
    logMsg(LOG_ERR, "BRIGHTMOOR ERROR: " + cause);
    logMsg(LOG_ERR, "BRIGHTMOOR ERROR: " + callStack());
}

std::uintptr_t instructionPointer(void* context)
{
    const auto* machine = static_cast<const ucontext_t*>(context);
    if (!machine) {
        return 0;
    }
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine->uc_mcontext.pc);
#else
    return 0;
#endif
}

std::string demangled(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? readable.get() : name;
}

std::string currentExceptionReason(const std::exception_ptr& exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "(null)";
    }
}

} // namespace

void signalHandler(int signalNumber, siginfo_t* info, void* context)
{
    if (!wasReported.exchange(true)) {
        // The report uses the ordinary allocator and logger; if the fault struck inside one of
        // them the report can block, and the watchdog then ends the process instead of a hang.
        alarm(reportWatchdogSeconds);
        const int code = info ? info->si_code : 0;
        const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
        const std::uintptr_t ip = instructionPointer(context);
        writeReport("unhandled exception caught, si_signo: " + std::to_string(info ? info->si_signo : signalNumber) +
                    "  /si_code: " + (code == SEGV_MAPERR ? "SEGV_MAPERR" : "SEGV_ACCERR") + "  /si_addr: " + hex(address) +
                    " /rip: " + hex(ip));
        alarm(0);
        if (crashReaction) {
            crashReaction(CrashDescription{true, signalNumber, ip, {}});
        }
    }
    // End by the same signal: with the default action restored, the re-raised signal (blocked
    // until this handler returns) terminates the process before a faulting instruction re-runs.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void exceptionHandler()
{
    const std::exception_ptr exception = std::current_exception();
    if (exception && !wasReported.exchange(true)) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        const std::string name = type ? demangled(type->name()) : "(null)";
        writeReport("unhandled obj-c exception caught [name: " + name + " / reason: " + currentExceptionReason(exception) + "]");
        if (crashReaction) {
            crashReaction(CrashDescription{false, 0, 0, name});
        }
    }
    std::abort();
}

void installExceptionHandlers(const std::string& appVersion, CrashReaction reaction)
{
    versionLine = "BRIGHTMOOR ERROR: OS version: " + operatingSystemVersion() + " /App version: " + appVersion;
    crashReaction = reaction;
    // The first backtrace() loads the unwinder; do it now rather than inside a fault.
    void* warmUp[1];
    backtrace(warmUp, 1);

    std::set_terminate(exceptionHandler);
    struct sigaction action {};
    action.sa_sigaction = signalHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : caughtSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
}
