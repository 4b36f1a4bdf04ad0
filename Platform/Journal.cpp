#include "Platform/Journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace platform {

void sendJournalRecord(int priority, const std::string& messageId, const std::string& message,
                       const JournalFields& fields)
{
    // Values go as they are (a field may hold line ends); each is one NAME=value item.
    std::vector<std::string> items{"MESSAGE=" + message, "MESSAGE_ID=" + messageId,
                                   "PRIORITY=" + std::to_string(priority), "SYSLOG_IDENTIFIER=Tidewall"};
    for (const auto& [name, value] : fields) {
        items.push_back(name + "=" + value);
    }
    std::vector<iovec> vectors;
    vectors.reserve(items.size());
    for (std::string& item : items) {
        vectors.push_back({item.data(), item.size()});
    }
    sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

} // namespace platform
