#include "Daemon/OutcomeDetector.h"

#include <algorithm>

namespace {

// The same document: the same name, and the same file when both know it. The file alone is not
// enough: a removed document's inode may be given to the next file made.
bool sameDocument(const Replacement& a, const Replacement& b)
{
    return a.path == b.path && (!a.document || !b.document || *a.document == *b.document);
}

} // namespace

std::optional<Offence> OutcomeDetector::count(std::uint32_t user, Replacement replacement, Clock::time_point now)
{
    std::lock_guard guard(stateLock);
    if (allowedAuthors.contains(replacement.author.key)) {
        return std::nullopt;
    }
    std::deque<Counted>& counted = replaced[user];
    while (!counted.empty() && now - counted.front().at > longWindow.length) {
        counted.pop_front();
    }
    std::erase_if(counted, [&](const Counted& entry) { return sameDocument(entry.replacement, replacement); });
    counted.push_back({std::move(replacement), now});

    const auto inShortWindow = std::find_if(counted.begin(), counted.end(), [&](const Counted& entry) {
        return now - entry.at <= shortWindow.length;
    });
    const bool shortHit = static_cast<std::size_t>(counted.end() - inShortWindow) >= shortWindow.documents;
    const bool longHit = counted.size() >= longWindow.documents;
    if (!shortHit && !longHit) {
        return std::nullopt;
    }
    Offence offence;
    offence.author = counted.back().replacement.author;
    offence.longWindow = !shortHit;
    for (auto entry = shortHit ? inShortWindow : counted.begin(); entry != counted.end(); ++entry) {
        offence.documents.push_back(entry->replacement.path);
        for (const platform::ProcessIdentity& process : entry->replacement.author.toStop) {
            if (std::find(offence.toStop.begin(), offence.toStop.end(), process) == offence.toStop.end()) {
                offence.toStop.push_back(process);
            }
        }
    }
    // Settled: an offence is reported once, and what follows counts afresh.
    counted.erase(shortHit ? inShortWindow : counted.begin(), counted.end());
    return offence;
}

void OutcomeDetector::allow(const std::string& authorKey)
{
    std::lock_guard guard(stateLock);
    allowedAuthors.insert(authorKey);
    for (auto& [user, counted] : replaced) {
        std::erase_if(counted, [&](const Counted& entry) { return entry.replacement.author.key == authorKey; });
    }
}

bool OutcomeDetector::isAllowed(const std::string& authorKey) const
{
    std::lock_guard guard(stateLock);
    return allowedAuthors.contains(authorKey);
}
