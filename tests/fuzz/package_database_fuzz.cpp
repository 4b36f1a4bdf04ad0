// dpkg's database in any shape: the status file, a package's file list and digests, and the
// diversions, given as four parts of the input split at NUL bytes (which real files never
// hold). Every package the status names gets the same list and digests.
#include "Platform/PackageDatabase.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::array<std::string, 4> parts; // status, .list, .md5sums, diversions
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < parts.size() && !rest.empty(); ++i) {
        const std::size_t end = i + 1 < parts.size() ? std::min(rest.find('\0'), rest.size()) : rest.size();
        parts[i] = std::string(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const std::string& status = parts[0];
    const std::string& list = parts[1];
    const std::string& md5sums = parts[2];
    const std::string& diversions = parts[3];

    platform::DpkgDatabase database(
        [&](const std::string& name) -> std::optional<std::string> {
            if (name == "status") {
                return status;
            }
            if (name == "diversions") {
                return diversions;
            }
            if (name.ends_with(".list")) {
                return list;
            }
            if (name.ends_with(".md5sums")) {
                return md5sums;
            }
            return std::nullopt;
        },
        "Fuzzed");

    // Each listed file found answers with a package the status names.
    std::set<std::string, std::less<>> named;
    for (std::string_view text = status; !text.empty();) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (const std::string_view line = text.substr(0, end); line.starts_with("Package: ")) {
            named.emplace(line.substr(9));
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::size_t lines = 0;
    for (std::string_view text = list; !text.empty(); ++lines) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (const auto found = database.find(text.substr(0, end)); found && !named.contains(found->package)) {
            std::abort();
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    // Every package named gets the list: a diversion can send each of them a line's file to
    // another place, but no line makes more than one entry per package.
    if (database.listedFileCount() > lines * named.size()) {
        std::abort();
    }
    return 0;
}
