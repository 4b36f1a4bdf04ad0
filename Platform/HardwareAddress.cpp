/*
 * Turns the text sysfs gives for a network interface into raw bytes, and keeps one such result for
 * the life of the process.
 */
#include "Platform/HardwareAddress.h"

#include <charconv>
#include <fstream>
#include <mutex>

namespace platform {

std::optional<HardwareAddress> readHardwareAddress(const std::string& interfaceName)
{
    std::ifstream in("/sys/class/net/" + interfaceName + "/address");
    std::string text;
    if (!std::getline(in, text) || text.empty()) {
        return std::nullopt;
    }
    // "aa:bb:cc:dd:ee:ff": pairs of hexadecimal digits separated by colons.
    HardwareAddress address;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Each step covers one pair and its colon, and the last pair must be whole: in "aa:b" the
        // second step has i = 3, and 5 > 4 rejects it.
        if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ':')) {
            return std::nullopt;
        }
        std::uint8_t byte = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // The end is checked too, since from_chars accepts "a:" by stopping after one digit.
        if (error != std::errc() || end != text.data() + i + 2) {
            return std::nullopt;
        }
        address.push_back(byte);
    }
    return address;
}

const std::optional<HardwareAddress>& primaryHardwareAddress()
{
    static std::once_flag once;
    static std::optional<HardwareAddress> address;
    std::call_once(once, [] { address = readHardwareAddress("en0"); });
    return address;
}

} // namespace platform
