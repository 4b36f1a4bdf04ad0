// The daemon's own files under /run, in any shape: the list of suspended processes, read back
// by a daemon started again, and the status, read by tidewall-status. A damaged file is an
// error, never an exception, and nothing read names pid 0 (every process) or a negative pid.
#include "Daemon/DaemonStatus.h"
#include "Daemon/SuspendedProcesses.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkIdentity(const platform::ProcessIdentity& identity)
{
    if (identity.pid <= 0 || (identity.startTime && *identity.startTime == 0)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    if (const auto offenders = SuspendedProcesses::parse(text, error)) {
        for (const SuspendedOffender& offender : *offenders) {
            checkIdentity(offender.process);
            for (const platform::ProcessIdentity& member : offender.family) {
                checkIdentity(member);
            }
        }
    } else if (error.empty()) {
        std::abort(); // a damaged list says why
    }

    const StatusReading reading = StatusFile::parse(text, "status.json");
    if (reading.status) {
        checkIdentity(reading.status->daemon);
    } else if (reading.error.empty()) {
        std::abort();
    }
    return 0;
}
