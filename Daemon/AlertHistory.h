#pragma once
// The latest alerts and the answers given, kept in a small file in the daemon directory for
// `tidewall history` (it outlives the daemon's runs), each also sent to the journal as a
// structured record of its kind: detection and suspension (they happen together), answer.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AlertHistory {
public:
    struct Entry {
        std::int64_t time = 0;          // seconds since the epoch
        std::string kind;               // "suspended" or "answered"
        std::string program;            // what the offender runs (for a script, the script)
        std::int32_t pid = 0;           // the offender: the process, the family's untrusted ancestor,
        std::string offender;           // or the writer among an executable's processes: "process",
                                        // "family" or "executable"
        std::vector<std::string> files; // the encrypted files its alert names
        std::string answer;             // "terminate" or "allow"; empty while suspended
        bool operator==(const Entry&) const = default;
    };
    struct Reading {
        std::optional<std::vector<Entry>> entries; // oldest first
        std::string error;                         // why there are none, for the person who asked
    };

    // How many entries the file keeps; older ones are dropped.
    static constexpr std::size_t kept = 200;
    // The journal's MESSAGE_IDs of the three kinds of record.
    static constexpr std::string_view detectionMessageId = "61af98070263416da6c20bfb78b05255";
    static constexpr std::string_view suspensionMessageId = "de37d3421c9c4d83a1a6d4a160c12adb";
    static constexpr std::string_view answerMessageId = "df5127c3315f4a6b843809fe38cdabd7";

    // "alertHistory.json" in the daemon directory, under rootPrefix.
    static std::string pathUnder(std::string_view rootPrefix);

    explicit AlertHistory(std::string path);

    // Sends the entry's journal records and adds it to the file (replaced whole); a failed
    // write is logged, and the journal has the record all the same.
    void add(const Entry& entry) const;
    // The entries; none when the file cannot be read or is damaged. No file: none yet.
    Reading load() const;

    static std::string toJson(const std::vector<Entry>& entries);
    // One line for a person: when, what, who.
    static std::string describe(const Entry& entry);

    const std::string path;

private:
    mutable std::mutex lock_; // one add at a time, so none is lost
};
