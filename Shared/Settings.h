#pragma once
// The maker's web addresses, how long an open alert holds back the next one, and the process
// source. Each has a default and can be set through the environment (the unit file or the
// installer's caller), e.g. to point tests at 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace settings {

std::string productListURL(); // TIDEWALL_PRODUCT_LIST_URL
std::string productPageURL(); // TIDEWALL_PRODUCT_PAGE_URL
std::string errorHelpURL();   // TIDEWALL_ERROR_HELP_URL
std::string donationURL();    // TIDEWALL_DONATION_URL

// How long an alert left unanswered holds back the alert after it (which is then shown beside
// it): TIDEWALL_ALERT_HOLD_SECONDS, a whole number of seconds from 1; 10 minutes when unset.
// Any other value is logged and the default used.
std::chrono::seconds alertHoldLimit();

// How much the kept originals of documents may take, all stores together:
// TIDEWALL_KEPT_ORIGINALS_MIB, a whole number of MiB from 1; 2048 when unset. The oldest go
// first.
std::uint64_t keptOriginalsLimit();
// How long an original is kept when its writer is never proven: TIDEWALL_KEPT_ORIGINALS_SECONDS,
// from 1; a day when unset.
std::chrono::seconds keptOriginalsTime();

// Where the daemon learns of new processes: the kernel's tracepoints where they load, else the
// process connector. TIDEWALL_PROCESS_SOURCE=connector refuses the tracepoints (so tests can
// run the connector); any other value is logged and the default used.
enum class ProcessSource { tracepoints, connector };
ProcessSource processSource();

// Whether the originals of documents are kept before unproven writers change them: on unless
// TIDEWALL_KEEP_ORIGINALS=0, the administrator's way to do without the guard that holds a
// writer until its original is kept.
bool keepsOriginals();

// Folders of documents the administrator wants guarded beside the console user's own:
// TIDEWALL_PROTECTED_FOLDERS, absolute paths separated by colons; other entries are logged and
// left out.
std::vector<std::string> protectedFolders();

} // namespace settings
