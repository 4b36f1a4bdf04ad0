#pragma once
// The hardware address of the network interface named "en0", which identifies this computer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using HardwareAddress = std::vector<std::uint8_t>;

// Reads /sys/class/net/<interfaceName>/address; none without such an interface.
std::optional<HardwareAddress> readHardwareAddress(const std::string& interfaceName);

// en0's address, read once per run by the first caller (the others wait for it) and never
// read again, even when there was none.
const std::optional<HardwareAddress>& primaryHardwareAddress();

} // namespace platform
