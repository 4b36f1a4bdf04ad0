#pragma once
// Structured records in the systemd journal, beside the plain log lines: each names its kind
// by a MESSAGE_ID, so that `journalctl MESSAGE_ID=...` finds every one of a kind, and carries
// its facts as fields of their own. Where no journal runs, nothing is sent.
#include <string>
#include <utility>
#include <vector>

namespace platform {

using JournalFields = std::vector<std::pair<std::string, std::string>>; // NAME (upper case) and value

void sendJournalRecord(int priority, const std::string& messageId, const std::string& message,
                       const JournalFields& fields);

} // namespace platform
